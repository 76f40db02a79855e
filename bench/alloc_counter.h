#pragma once

#include <cstdint>

namespace qb::bench {

// Allocations made through the global operator new since the process started, by any thread.
// Linking alloc_counter.cc into a benchmark replaces the global operator new to count them.
uint64_t AllocCount();

}  // namespace qb::bench
