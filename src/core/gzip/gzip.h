#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"

// Gzip streams (RFC 1952) over zlib: the one place that sets zlib up, for the API bodies the
// client sends, the profiles it uploads and the answers the HTTP client reads.
namespace qb::core::gzip {

// zlib's deflate parameters. The defaults are zlib's own; a caller that changes them changes the
// bytes it sends, so each caller keeps its values fixed.
struct Options {
  int level = -1;        // 0 to 9, or -1 for zlib's default (6)
  int window_bits = 15;  // 9 to 15: the history window is 2^window_bits bytes
  int mem_level = 8;     // 1 to 9: the size of the match-finding state
};

// For bodies of a few kilobytes, such as the API client's requests and the profiles it uploads:
// an 8 KiB window and a small hash compress them as well as zlib's defaults or nearly, with about
// 54 KiB of state where the defaults take 256 KiB, every page of which a body pays for in faults.
constexpr Options SmallBodies(int level = -1) {
  return Options{.level = level, .window_bits = 13, .mem_level = 5};
}

// One gzip member holding data, appended to *out. zlib's tables (about 256 KiB at the default
// window and memory level) are mapped for this call and unmapped before it returns, so a sender
// that compresses one body a minute holds none of it in between, and the heap neither grows by
// them nor keeps them.
Status Gzip(std::string_view data, std::string* out, Options options = {});

// The inflated content of data, one or more concatenated gzip members. Fails with "gzip: ..."
// on damaged or cut-short input and once the output would pass limit bytes, so a small hostile
// body cannot expand without bound.
Result<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace qb::core::gzip
