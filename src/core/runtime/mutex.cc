/*
 * Handles the contended path of a lock, passing the nanoseconds spent blocked to the contention
 * hook when one is set.
 */
#include "core/runtime/mutex.h"

#include <chrono>
#include <cstdint>

#include "core/runtime/hooks.h"

namespace qb::core::runtime {

void Mutex::lockSlow() {
  ContentionHook hook = CurrentContentionHook();
  if (hook == nullptr) {
    mu_.lock();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  mu_.lock();
  // The hook runs with the mutex already held, so it must not lock this one.
  hook(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace qb::core::runtime
