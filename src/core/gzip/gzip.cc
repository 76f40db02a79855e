#include "core/gzip/gzip.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qb::core::gzip {

namespace {

// zlib reads windowBits + 16 as "write the gzip wrapper", not a bare zlib stream.
constexpr int kGzipWrapper = 16;

// zlib's allocator for the compressor: its blocks are carved, in the order zlib asks for them,
// from one mapping made for the call and unmapped when it ends, so a body costs two system calls
// for its memory where a mapping per block cost ten, and the heap neither grows by them nor keeps
// them. Pages of the mapping that zlib never touches cost nothing. Should a zlib build ask for
// more than the mapping holds, the rest gets mappings of their own.
class Arena {
 public:
  explicit Arena(size_t size) : size_(size) {
    void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
  }
  ~Arena() {
    if (base_ != nullptr) {
      ::munmap(base_, size_);
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // zlib's own sizes for a compressor: its state, the window (twice the history, as bytes), the
  // chain of earlier positions and the hash heads (two bytes each), and the pending output (four
  // bytes per literal of the buffer). Each is rounded up to the alignment below, and the state
  // has room to spare for builds whose state is larger.
  static size_t DeflateSize(int window_bits, int mem_level) {
    const size_t window = size_t{1} << std::max(window_bits, 9);
    const size_t hash = size_t{1} << (mem_level + 7);
    const size_t literals = size_t{1} << (mem_level + 6);
    return size_t{16} * 1024 + 2 * window + 2 * window + 2 * hash + 4 * literals + 4 * kAlign;
  }

  static voidpf Alloc(voidpf opaque, uInt items, uInt size) {
    auto* arena = static_cast<Arena*>(opaque);
    const size_t length = size_t{items} * size;
    const size_t rounded = (length + kAlign - 1) / kAlign * kAlign;
    if (arena->base_ != nullptr && rounded <= arena->size_ - arena->used_) {
      char* block = arena->base_ + arena->used_;
      arena->used_ += rounded;
      return block;
    }
    // Outside the arena: a mapping of its own, its length kept in front of the block.
    const size_t mapped = kAlign + length;
    void* block =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      return Z_NULL;
    }
    std::memcpy(block, &mapped, sizeof mapped);
    return static_cast<char*>(block) + kAlign;
  }

  // Blocks in the arena go with it; only a block of its own is unmapped here.
  static void Free(voidpf opaque, voidpf address) {
    auto* arena = static_cast<Arena*>(opaque);
    char* block = static_cast<char*>(address);
    if (block == nullptr ||
        (arena->base_ != nullptr && block >= arena->base_ && block < arena->base_ + arena->size_)) {
      return;
    }
    block -= kAlign;
    size_t mapped = 0;
    std::memcpy(&mapped, block, sizeof mapped);
    ::munmap(block, mapped);
  }

 private:
  static constexpr size_t kAlign = 16;

  char* base_ = nullptr;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace

Status Gzip(std::string_view data, std::string* out, Options options) {
  Arena arena(Arena::DeflateSize(options.window_bits, options.mem_level));
  z_stream zs{};
  zs.zalloc = &Arena::Alloc;
  zs.zfree = &Arena::Free;
  zs.opaque = &arena;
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
