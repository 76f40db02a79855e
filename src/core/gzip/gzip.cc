#include "core/gzip/gzip.h"

#include <sys/mman.h>
#include <zlib.h>

#include <array>
#include <cstring>

namespace qb::core::gzip {

namespace {

// zlib reads windowBits + 16 as "write the gzip wrapper", not a bare zlib stream.
constexpr int kGzipWrapper = 16;

// zlib's allocator for the compressor: each block is a mapping of its own, given back to the
// kernel when zlib frees it. The compressor asks for five blocks of kilobytes each, so the cost
// is a few system calls a body. The length is kept in front of the block, where zfree finds it.
constexpr size_t kMapHeader = 16;

voidpf mapAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  const size_t length = kMapHeader + size_t{items} * size;
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    return Z_NULL;
  }
  std::memcpy(block, &length, sizeof length);
  return static_cast<char*>(block) + kMapHeader;
}

void mapFree(voidpf /*opaque*/, voidpf address) {
  if (address == Z_NULL) {
    return;
  }
  char* block = static_cast<char*>(address) - kMapHeader;
  size_t length = 0;
  std::memcpy(&length, block, sizeof length);
  ::munmap(block, length);
}

}  // namespace

Status Gzip(std::string_view data, std::string* out, Options options) {
  z_stream zs{};
  zs.zalloc = mapAlloc;
  zs.zfree = mapFree;
  if (deflateInit2(&zs, options.level, Z_DEFLATED, options.window_bits + kGzipWrapper,
                   options.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    // deflateEnd on a stream that never started is harmless: it reports an error and frees
    // nothing.
    return Fail("gzip: cannot start compressing");
  }
  const size_t base = out->size();
  // deflateBound covers the wrapper too; the margin is for zlib builds that count it apart.
  out->resize(base + deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data() + base);
  zs.avail_out = static_cast<uInt>(out->size() - base);
  const int rc = deflate(&zs, Z_FINISH);
  out->resize(base + zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return Fail("gzip: compression failed");
  }
  return Ok();
}

Result<std::string> Gunzip(std::string_view data, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, MAX_WBITS + kGzipWrapper) != Z_OK) {
    return Fail("gzip: cannot start inflating");
  }
  std::string out;
  std::array<char, size_t{16} * 1024> chunk{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Fail("gzip: inflated body larger than " + std::to_string(limit) + " bytes");
    }
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members form one stream (RFC 1952 2.2).
      if (zs.avail_in == 0) {
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail("gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Fail("gzip: " + why);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace qb::core::gzip
