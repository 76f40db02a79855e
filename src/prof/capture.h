#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::prof {

// The deepest stack any profile records; deeper ones keep their innermost frames.
inline constexpr size_t kMaxDepth = 64;

// The calling thread's stack, leaf first, without the skip innermost frames (this function's own
// is never included), at most max frames, each a return address less one. Neither allocates nor
// locks, so it is safe in a signal handler and inside the allocator.
size_t CaptureStack(uint64_t* out, size_t max, int skip);

// The stack of the code a signal interrupted, from the handler's context argument: the
// interrupted instruction first, then the return addresses (less one) of its callers.
size_t CaptureInterrupted(void* ucontext, uint64_t* out, size_t max);

}  // namespace qb::prof
