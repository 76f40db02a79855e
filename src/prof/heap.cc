#include "prof/heap.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "prof/capture.h"
#include "prof/stack_table.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_PROF_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_PROF_OWN_NEW 0
#else
#define QB_PROF_OWN_NEW 1
#endif
#else
#define QB_PROF_OWN_NEW 1
#endif

namespace qb::prof {

namespace {

constexpr size_t kHeapStacks = 1024;
constexpr size_t kHeapDepth = 32;
// Live sampled blocks tracked at once; beyond it a sample is not taken (its bytes would stay in
// use for ever otherwise). At one sample per 4096 bytes they stand for about 8 MB in use, several
// times what the agent keeps alive, in 32 KiB of slots.
constexpr size_t kLiveSlots = 2048;
constexpr uintptr_t kEmptySlot = 0;
constexpr uintptr_t kFreedSlot = 1;

std::atomic<int64_t> sample_rate{0};
int64_t last_rate = 0;  // the rate of the samples taken, for scaling after sampling stops

// A sampled block: where it is (read without the lock through atomic_ref), its stack entry and
// its size. All zero is an empty slot.
struct LiveSlot {
  uintptr_t ptr;
  uint32_t entry;
  uint32_t size;
};

LiveSlot* mapLiveSlots() {
  void* p = mmap(nullptr, kLiveSlots * sizeof(LiveSlot), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<LiveSlot*>(p);
}

// Made at the first switch-on and kept: sampled blocks may be freed long after sampling stopped.
// The counts per stack are raw: allocations, bytes, frees, freed bytes. The live slots are fresh
// zero pages from the kernel, resident only where blocks land (calloc would clear them all
// whenever it took them from its own heap).
struct HeapState {
  std::mutex mu;
  StackTable table{kHeapStacks, kHeapDepth, 4};
  LiveSlot* live = mapLiveSlots();  // never unmapped
};

std::atomic_ref<uintptr_t> slotPtr(LiveSlot& slot) { return std::atomic_ref<uintptr_t>(slot.ptr); }
std::atomic<HeapState*> heap_state{nullptr};
std::atomic<int64_t> live_count{0};

struct ThreadSampler {
  int64_t until_sample = 0;
  uint64_t rng = 0;
  bool started = false;
  bool inside = false;  // the sampler's own allocations (there should be none) are not sampled
  int paused = 0;       // HeapSamplingPause scopes open on this thread
};
thread_local ThreadSampler sampler;

size_t slotOf(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ULL >> 53); }
static_assert(kLiveSlots == size_t{1} << 11, "slotOf keeps 11 bits");

// Exponentially distributed, mean rate: the interval in bytes until the next sample.
int64_t nextInterval(int64_t rate) {
  if (sampler.rng == 0) {
    sampler.rng = reinterpret_cast<uintptr_t>(&sampler) ^ 0x2545F4914F6CDD1DULL;
  }
  sampler.rng ^= sampler.rng << 13;
  sampler.rng ^= sampler.rng >> 7;
  sampler.rng ^= sampler.rng << 17;
  const double u = (static_cast<double>(sampler.rng >> 11) + 0.5) / 9007199254740992.0;
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(rate)) + 1;
}

__attribute__((noinline)) void recordSample(void* p, size_t size) {
  HeapState* s = heap_state.load(std::memory_order_acquire);
  if (s == nullptr) {
    return;
  }
  uint64_t frames[kHeapDepth];
  // Leaves out this function, the sampler and the allocation function.
  const size_t n = CaptureStack(frames, kHeapDepth, 3);
  const int64_t values[4] = {1, static_cast<int64_t>(size), 0, 0};
  std::lock_guard lock(s->mu);
  const auto p_bits = reinterpret_cast<uintptr_t>(p);
  const size_t home = slotOf(p_bits);
  for (size_t probe = 0; probe < kLiveSlots; ++probe) {
    LiveSlot& slot = s->live[(home + probe) % kLiveSlots];
    const uintptr_t v = slotPtr(slot).load(std::memory_order_relaxed);
    if (v == kEmptySlot || v == kFreedSlot) {
      slot.entry =
          static_cast<uint32_t>(s->table.Add(std::span<const uint64_t>(frames, n), values));
      slot.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
      slotPtr(slot).store(p_bits, std::memory_order_release);
      live_count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

__attribute__((noinline)) void maybeSample(void* p, size_t size, int64_t rate) {
  if (sampler.inside || sampler.paused != 0) {
    return;
  }
  if (!sampler.started) {
    sampler.started = true;
    sampler.until_sample = nextInterval(rate);
  }
  sampler.until_sample -= static_cast<int64_t>(size);
  if (sampler.until_sample > 0) {
    return;
  }
  sampler.inside = true;
  recordSample(p, size);
  sampler.until_sample = nextInterval(rate);
  sampler.inside = false;
}

__attribute__((noinline)) void untrack(void* p) {
  HeapState* s = heap_state.load(std::memory_order_acquire);
  if (s == nullptr) {
    return;
  }
  const auto p_bits = reinterpret_cast<uintptr_t>(p);
  const size_t home = slotOf(p_bits);
  for (size_t probe = 0; probe < kLiveSlots; ++probe) {
    LiveSlot& slot = s->live[(home + probe) % kLiveSlots];
    const uintptr_t v = slotPtr(slot).load(std::memory_order_acquire);
    if (v == kEmptySlot) {
      return;
    }
    if (v == p_bits) {
      std::lock_guard lock(s->mu);
      if (slotPtr(slot).load(std::memory_order_relaxed) == p_bits) {
        const int64_t values[4] = {0, 0, 1, static_cast<int64_t>(slot.size)};
        s->table.AddAt(slot.entry, values);
        slotPtr(slot).store(kFreedSlot, std::memory_order_relaxed);
        live_count.fetch_sub(1, std::memory_order_relaxed);
      }
      return;
    }
  }
}

// The whole cost of the hooks while sampling is off: one load and branch per allocation, and per
// free one more while sampled blocks are alive.
inline __attribute__((always_inline)) void* noteAlloc(void* p, size_t size) {
  const int64_t rate = sample_rate.load(std::memory_order_relaxed);
  if (__builtin_expect(rate != 0, 0) && p != nullptr) {
    maybeSample(p, size, rate);
  }
  return p;
}

inline __attribute__((always_inline)) void noteFree(void* p) {
  if (__builtin_expect(live_count.load(std::memory_order_relaxed) != 0, 0) && p != nullptr) {
    untrack(p);
  }
}

// OpenSSL's allocations, through its memory hooks, set before it allocates anything.
void* cryptoMalloc(size_t size, const char* /*file*/, int /*line*/) {
  return noteAlloc(std::malloc(size), size);
}
void* cryptoRealloc(void* p, size_t size, const char* /*file*/, int /*line*/) {
  noteFree(p);
  return noteAlloc(std::realloc(p, size), size);
}
void cryptoFree(void* p, const char* /*file*/, int /*line*/) {
  noteFree(p);
  std::free(p);
}
[[maybe_unused]] const bool kCryptoHooked =
    CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;

}  // namespace

bool SamplesOperatorNew() { return QB_PROF_OWN_NEW != 0; }

HeapSamplingPause::HeapSamplingPause() { ++sampler.paused; }
HeapSamplingPause::~HeapSamplingPause() { --sampler.paused; }

int64_t SetHeapSampleRate(int64_t rate) {
  if (rate > 0 && heap_state.load() == nullptr) {
    auto* state = new HeapState();
    if (state->live == nullptr) {
      throw std::bad_alloc();
    }
    heap_state.store(state, std::memory_order_release);
  }
  if (rate > 0) {
    last_rate = rate;
  }
  return sample_rate.exchange(rate < 0 ? 0 : rate);
}

ProfileBuilder WriteHeapProfile() {
  const int64_t rate = last_rate > 0 ? last_rate : 4096;
  ProfileBuilder builder({{"alloc_objects", "count"},
                          {"alloc_space", "bytes"},
                          {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}},
                         {"space", "bytes"}, rate);
  HeapState* s = heap_state.load(std::memory_order_acquire);
  if (s == nullptr) {
    return builder;
  }
  // Copied under the lock into room made before taking it, and written out after: an allocation
  // or a free of a sampled block while the lock is held would wait for the lock itself.
  struct Entry {
    uint64_t frames[kHeapDepth];
    size_t depth;
    int64_t raw[4];
  };
  std::vector<Entry> entries;
  size_t count = 0;
  {
    std::lock_guard lock(s->mu);
    s->table.ForEach([&](std::span<const uint64_t>, std::span<const int64_t>) { ++count; });
  }
  entries.reserve(count + 64);  // and some for the stacks sampled meanwhile
  {
    std::lock_guard lock(s->mu);
    s->table.ForEach([&](std::span<const uint64_t> frames, std::span<const int64_t> v) {
      if (entries.size() == entries.capacity()) {
        return;
      }
      Entry& e = entries.emplace_back();
      std::copy(frames.begin(), frames.end(), e.frames);
      e.depth = frames.size();
      std::copy(v.begin(), v.end(), e.raw);
    });
  }
  for (const Entry& e : entries) {
    if (e.raw[0] == 0) {
      continue;
    }
    // A block of size s is sampled with probability 1 - exp(-s/rate): each sample stands for
    // 1/that many blocks of the stack's average size.
    const double avg = static_cast<double>(e.raw[1]) / static_cast<double>(e.raw[0]);
    const double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate)));
    auto scaled = [&](int64_t v) { return static_cast<int64_t>(static_cast<double>(v) * scale); };
    const int64_t values[4] = {scaled(e.raw[0]), scaled(e.raw[1]), scaled(e.raw[0] - e.raw[2]),
                               scaled(e.raw[1] - e.raw[3])};
    // The average block size as a number, which viewers filter and group samples by.
    builder.AddSample(std::span<const uint64_t>(e.frames, e.depth), values,
                      {Label{"bytes", "", static_cast<int64_t>(avg), ""}});
  }
  return builder;
}

}  // namespace qb::prof

#if QB_PROF_OWN_NEW
// The replaceable allocation functions, all of them, so that every heap block made through
// operator new passes the sampler's branch. None is inlined, not even into this file's own
// callers: the sampler's stack skips exactly one allocation frame, and the compiler would
// otherwise see malloc meet operator delete and warn.
namespace {

inline __attribute__((always_inline)) void* mallocOrThrow(size_t size) {
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    if (void* p = std::malloc(size)) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

inline __attribute__((always_inline)) void* alignedOrThrow(size_t size, std::align_val_t align) {
  const auto a = static_cast<size_t>(align);
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size) == 0) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

using qb::prof::noteAlloc;
using qb::prof::noteFree;

__attribute__((noinline)) void* operator new(size_t size) {
  return noteAlloc(mallocOrThrow(size), size);
}
__attribute__((noinline)) void* operator new[](size_t size) {
  return noteAlloc(mallocOrThrow(size), size);
}
__attribute__((noinline)) void* operator new(size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return noteAlloc(mallocOrThrow(size), size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((noinline)) void* operator new[](size_t size,
                                               const std::nothrow_t& /*tag*/) noexcept {
  try {
    return noteAlloc(mallocOrThrow(size), size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t align) {
  return noteAlloc(alignedOrThrow(size, align), size);
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t align) {
  return noteAlloc(alignedOrThrow(size, align), size);
}
__attribute__((noinline)) void* operator new(size_t size, std::align_val_t align,
                                             const std::nothrow_t& /*tag*/) noexcept {
  try {
    return noteAlloc(alignedOrThrow(size, align), size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((noinline)) void* operator new[](size_t size, std::align_val_t align,
                                               const std::nothrow_t& /*tag*/) noexcept {
  try {
    return noteAlloc(alignedOrThrow(size, align), size);
  } catch (...) {
    return nullptr;
  }
}

// NOLINTBEGIN(cppcoreguidelines-no-malloc): operator delete pairs with the malloc above
__attribute__((noinline)) void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t /*size*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, size_t /*size*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t /*align*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t /*align*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t /*size*/,
                                               std::align_val_t /*align*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, size_t /*size*/,
                                                 std::align_val_t /*align*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t /*align*/,
                                               const std::nothrow_t& /*tag*/) noexcept {
  noteFree(p);
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t /*align*/,
                                                 const std::nothrow_t& /*tag*/) noexcept {
  noteFree(p);
  std::free(p);
}
// NOLINTEND(cppcoreguidelines-no-malloc)
#endif
