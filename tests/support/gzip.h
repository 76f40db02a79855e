#pragma once

#include <string>
#include <string_view>

#include "core/gzip/gzip.h"

namespace qb::testing {

// plain as one gzip member at zlib's default settings: the form the API client sends its bodies
// in and the stand-in answers with.
inline std::string Gzipped(std::string_view plain) {
  std::string out;
  if (!core::gzip::Gzip(plain, &out)) {
    return "";
  }
  return out;
}

}  // namespace qb::testing
