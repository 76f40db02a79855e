#pragma once

#include <cstddef>

namespace qb::core::runtime::detail {

// Memory for coroutine frames. The agent's steady state starts and finishes the same few small
// coroutines every second (a wait, a queue send, a receive); recycling their frames by size
// keeps that loop off the heap. Each thread keeps its own free lists, so no lock is taken; a
// frame freed on another thread than the one that made it simply joins that thread's lists.
// Built with AddressSanitizer the pool steps aside, so a use of a finished frame is still caught.
void* AllocateFrame(std::size_t size);
void FreeFrame(void* frame, std::size_t size) noexcept;

}  // namespace qb::core::runtime::detail
