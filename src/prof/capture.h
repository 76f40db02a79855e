#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::prof {

// The deepest stack any profile records; deeper ones keep their innermost frames.
inline constexpr size_t kMaxDepth = 64;

// The calling thread's stack, leaf first, without the skip innermost frames (this function's own
// is never included), at most max frames, each a return address less one. Does not allocate, so
// it is safe inside the allocator; it waits while another thread captures. Never call it while
// holding the loader's lock (inside a dl_iterate_phdr callback): the capture may need that lock.
size_t CaptureStack(uint64_t* out, size_t max, int skip);

// The stack of the code a signal interrupted, from the handler's context argument: the
// interrupted instruction first, then the return addresses (less one) of its callers. Safe in a
// signal handler: it never waits, and gives 0 frames while another capture is under way.
size_t CaptureInterrupted(void* ucontext, uint64_t* out, size_t max);

}  // namespace qb::prof
