#include "prof/capture.h"

#include <sched.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>

namespace qb::prof {

namespace {

// libunwind steps a frame it has not met before under its own lock, and finds the frame's unwind
// table under the loader's lock (dl_iterate_phdr) while it holds it. A thread that holds the
// loader's lock and then waits for libunwind's closes a cycle with any thread inside that step:
// a SIGPROF handler that interrupted a dl_iterate_phdr callback (an exception's unwinder, the
// symbolizer) is such a thread. So every capture takes this flag first: a thread waits for it, a
// signal handler only tries it and gives up its sample, and no capture ever waits for
// libunwind's lock while another capture holds it. A handler that lands on a thread in the middle
// of a capture gives up too, which also keeps it out of that thread's half-updated step cache.
std::atomic<bool> unwinding{false};

class UnwinderTurn {
 public:
  // wait: spin until the turn is free; otherwise take it only if it is free now.
  explicit UnwinderTurn(bool wait) {
    for (;;) {
      if (!unwinding.exchange(true, std::memory_order_acquire)) {
        held_ = true;
        return;
      }
      if (!wait) {
        return;
      }
      // The holder is another thread's capture or handler: a few microseconds, or a page-in of
      // unwind tables the first time a frame is met.
      sched_yield();
    }
  }
  ~UnwinderTurn() {
    if (held_) {
      unwinding.store(false, std::memory_order_release);
    }
  }
  UnwinderTurn(const UnwinderTurn&) = delete;
  UnwinderTurn& operator=(const UnwinderTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace

size_t CaptureStack(uint64_t* out, size_t max, int skip) {
  // A plain walk, not unw_backtrace: that one keeps a per-thread cache of 16384 frame entries,
  // 256 KiB written in full on a thread's first capture and kept for the thread's life, which
  // would cost more than the agent's whole heap. The walk steps through libunwind's own small
  // cache of unwind rules instead, a few hundred nanoseconds a frame.
  const auto drop = static_cast<size_t>(skip < 0 ? 0 : skip);
  const UnwinderTurn turn(/*wait=*/true);
  unw_context_t context;
  unw_cursor_t cursor;
  if (max == 0 || unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) {
    return 0;
  }
  // The cursor starts in this function, whose frame is never included.
  size_t seen = 0;
  size_t n = 0;
  while (n < max && unw_step(&cursor) > 0) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
      break;
    }
    if (seen++ >= drop) {
      out[n++] = ip - 1;
    }
  }
  return n;
}

size_t CaptureInterrupted(void* ucontext, uint64_t* out, size_t max) {
  const UnwinderTurn turn(/*wait=*/false);
  if (!turn.held()) {
    return 0;
  }
  unw_cursor_t cursor;
  if (max == 0 ||
      unw_init_local2(&cursor, static_cast<unw_context_t*>(ucontext), UNW_INIT_SIGNAL_FRAME) != 0) {
    return 0;
  }
  size_t n = 0;
  unw_word_t ip = 0;
  if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
    return 0;
  }
  out[n++] = ip;
  while (n < max && unw_step(&cursor) > 0) {
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
      break;
    }
    out[n++] = ip - 1;
  }
  return n;
}

}  // namespace qb::prof
