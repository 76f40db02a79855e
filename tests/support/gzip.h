#pragma once

#include <string>
#include <string_view>

#include "core/gzip/gzip.h"

namespace qb::testing {

// plain as one gzip member in the form the API client sends its bodies in.
inline std::string Gzipped(std::string_view plain) {
  std::string out;
  if (!core::gzip::Gzip(plain, &out, core::gzip::SmallBodies())) {
    return "";
  }
  return out;
}

}  // namespace qb::testing
