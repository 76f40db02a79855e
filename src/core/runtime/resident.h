#pragma once

#include <cstddef>

namespace qb::core::runtime {

// What one release gave back, in bytes of address range handed to the kernel (pages in it that
// were not resident cost nothing and are counted too).
struct Released {
  size_t code_bytes = 0;  // the executable's own read-only mappings: code, constants, unwind tables
  size_t stack_bytes = 0;  // the calling thread's stack below its current depth
  bool heap_trimmed = false;
};

// Gives back to the kernel the memory that start-up (or a profiling pass) made resident and the
// steady state does not use: the free pages of the heap, the stack below the current depth, and
// the executable's pages of code and constants. The kernel maps code and constants in blocks
// around each page touched, and start-up touches most of a static binary's once, so these are
// most of the agent's resident size. Unmapping them keeps the page cache as it is: a page used
// again maps back from it on its first touch, and one never used again is left to the kernel
// to reclaim, as it would under pressure. Mappings with pages of their own (written data, the
// relocated tables, a debugger's breakpoints) are left alone, since unmapping those would lose
// what was written. Call it from the thread whose stack may be trimmed, at a shallow point of
// that stack; it never fails, a step the kernel refuses being skipped.
Released ReleaseIdleMemory();

}  // namespace qb::core::runtime
