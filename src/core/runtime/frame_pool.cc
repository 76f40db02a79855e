#include "core/runtime/frame_pool.h"

#include <array>
#include <new>

namespace qb::core::runtime::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// Frames are rounded up to whole granules; bigger ones than the last class go to the heap
// directly. A class keeps at most kMaxCached frames, so a burst of coroutines at start-up does
// not hold its memory for the life of the process.
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;  // frames up to 2 KiB
constexpr int kMaxCached = 32;

struct FreeFrameNode {
  FreeFrameNode* next;
};

// Trivially destructible, so its storage stays valid until the thread ends, even while other
// thread-local and static objects are being destroyed and still finish coroutines.
struct Pool {
  std::array<FreeFrameNode*, kClasses> heads;
  std::array<int, kClasses> cached;
  bool closed;
};
thread_local Pool pool;

// Gives the cached frames back when the thread ends; frames finished after that go straight to
// the heap.
struct PoolCloser {
  PoolCloser() = default;
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;
  ~PoolCloser() {
    pool.closed = true;
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeFrameNode* n = pool.heads[c]) {
        pool.heads[c] = n->next;
        ::operator delete(n);
      }
      pool.cached[c] = 0;
    }
  }
  bool registered = false;
};
thread_local PoolCloser closer;

std::size_t classOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* AllocateFrame(std::size_t size) {
  if (!kPooled || classOf(size) >= kClasses || pool.closed) {
    return ::operator new(size);
  }
  const std::size_t c = classOf(size);
  if (FreeFrameNode* n = pool.heads[c]) {
    pool.heads[c] = n->next;
    --pool.cached[c];
    return n;
  }
  return ::operator new((c + 1) * kGranule);
}

void FreeFrame(void* frame, std::size_t size) noexcept {
  if (!kPooled || classOf(size) >= kClasses || pool.closed ||
      pool.cached[classOf(size)] >= kMaxCached) {
    ::operator delete(frame);
    return;
  }
  const std::size_t c = classOf(size);
  // Only a cached frame needs giving back at thread exit, and a thread may cache frames made on
  // another one: the first use of the closer here registers its destructor for this thread.
  closer.registered = true;
  auto* n = static_cast<FreeFrameNode*>(frame);
  n->next = pool.heads[c];
  pool.heads[c] = n;
  ++pool.cached[c];
}

}  // namespace qb::core::runtime::detail
