/*
 * Presents the embedded licence bytes as text without copying them; the length comes from
 * kLicenseTextSize.
 */
#include <cstddef>
#include <string_view>

#include "qb-docdb-query/identity.h"

namespace qb::agent {

extern const unsigned char kLicenseText[];
extern const std::size_t kLicenseTextSize;

std::string_view LicenseText() {
  return std::string_view(reinterpret_cast<const char*>(kLicenseText), kLicenseTextSize);
}

}  // namespace qb::agent
