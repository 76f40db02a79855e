#include "core/gzip/gzip.h"

#include <zlib.h>

#include <array>

namespace qb::core::gzip {

namespace {

// zlib reads windowBits + 16 as "write the gzip wrapper", not a bare zlib stream.
constexpr int kGzipWrapper = 16;

}  // namespace

struct Writer::State {
  z_stream zs{};
  ~State() { deflateEnd(&zs); }
};

Writer::Writer(Options options) : options_(options) {}

Writer::~Writer() = default;

Status Writer::Append(std::string_view data, std::string* out) {
  if (!state_) {
    auto state = std::make_unique<State>();
    if (deflateInit2(&state->zs, options_.level, Z_DEFLATED, options_.window_bits + kGzipWrapper,
                     options_.mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
      // deflateEnd on a stream that never started is harmless: it reports an error and frees
      // nothing.
      return Fail("gzip: cannot start compressing");
    }
    state_ = std::move(state);
  } else if (deflateReset(&state_->zs) != Z_OK) {
    return Fail("gzip: cannot reset the compressor");
  }
  z_stream& zs = state_->zs;
  const size_t base = out->size();
  // deflateBound covers the wrapper too; the margin is for zlib builds that count it apart.
  out->resize(base + deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data() + base);
  zs.avail_out = static_cast<uInt>(out->size() - base);
  const int rc = deflate(&zs, Z_FINISH);
  out->resize(base + zs.total_out);
  if (rc != Z_STREAM_END) {
    return Fail("gzip: compression failed");
  }
  return Ok();
}

Status Gzip(std::string_view data, std::string* out, Options options) {
  Writer writer(options);
  return writer.Append(data, out);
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
