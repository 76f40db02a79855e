#include "prof/capture.h"

#include <sched.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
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
  // unw_backtrace keeps a per-thread cache of how to step each frame, which makes a repeated
  // capture (an allocation sample) a few hundred nanoseconds instead of a full walk of the unwind
  // tables. Its first entry is this function.
  constexpr size_t kRoom = kMaxDepth + 16;
  void* raw[kRoom];
  const size_t drop = 1 + static_cast<size_t>(skip < 0 ? 0 : skip);
  const size_t want = std::min(kRoom, max + drop);
  int got = 0;
  {
    const UnwinderTurn turn(/*wait=*/true);
    got = unw_backtrace(raw, static_cast<int>(want));
  }
  size_t n = 0;
  for (size_t i = drop; i < static_cast<size_t>(got < 0 ? 0 : got) && n < max; ++i) {
    out[n++] = reinterpret_cast<uintptr_t>(raw[i]) - 1;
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
