// The invariant check every fuzz target uses.
#pragma once

namespace qb::fuzz {

// An invariant that must hold for every input: a failure stops the fuzzer with this input.
inline void check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace qb::fuzz
