#pragma once

#include <cstdint>

#include "prof/profile.h"

namespace qb::prof {

// Heap profiling: allocations through operator new (every form) and through OpenSSL are sampled
// on average once per rate bytes, at exponentially distributed intervals, with the allocating
// stack; frees of sampled blocks are matched, so in-use figures hold. Off (rate 0) by default,
// when an allocation pays one predictable branch. Under AddressSanitizer or ThreadSanitizer, which
// bring their own operator new, only OpenSSL's allocations are seen.

// Sets the mean sampling interval in bytes (0 = off) and returns the previous one.
int64_t SetHeapSampleRate(int64_t rate);

// The sampled allocations since the process began sampling, scaled to estimates of the totals:
// alloc_objects, alloc_space, inuse_objects, inuse_space.
ProfileBuilder WriteHeapProfile();

// Whether this build samples operator new (false under either sanitizer).
bool SamplesOperatorNew();

// Leaves the calling thread's allocations out of the heap profile while it lives: writing a
// profile is the profiler's own work, not the program's, and its buffers would otherwise be the
// largest sites of every heap profile. Nests. Only for stretches that do not await: a task that
// suspended would leave the thread's other tasks unsampled too.
class HeapSamplingPause {
 public:
  HeapSamplingPause();
  ~HeapSamplingPause();
  HeapSamplingPause(const HeapSamplingPause&) = delete;
  HeapSamplingPause& operator=(const HeapSamplingPause&) = delete;
};

}  // namespace qb::prof
