#pragma once

#include <mutex>

namespace qb::core::runtime {

// A mutex whose contention the profiler can see: an uncontended lock is one try_lock, a contended
// one is timed only while the profiler's contention hook (hooks.h) is set. Use it for the locks
// that threads share, such as the log line writer and the API traffic counters.
class Mutex {
 public:
  void lock() {
    if (!mu_.try_lock()) {
      lockSlow();
    }
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  void lockSlow();
  std::mutex mu_;
};

}  // namespace qb::core::runtime
