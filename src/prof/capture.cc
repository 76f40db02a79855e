#include "prof/capture.h"

#include <sched.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <unwind.h>

#include <atomic>

namespace qb::prof {

namespace {

// libunwind, which the SIGPROF handler walks with, steps a frame it has not met before under its
// own lock, and finds the frame's unwind table under the loader's lock (dl_iterate_phdr) while it
// holds it. A handler that interrupted a thread holding the loader's lock (an exception's
// unwinder, the symbolizer) and then waited for libunwind's would close a cycle with any thread
// inside that step. So every capture takes this flag first: a thread waits for it, a handler only
// tries it and gives up its sample when it is taken. Only one handler at a time is ever inside
// libunwind, and never one on a thread that is itself in the middle of a capture.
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

struct Walk {
  uint64_t* out = nullptr;
  size_t max = 0;
  size_t drop = 0;
  size_t seen = 0;
  size_t n = 0;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* data) {
  auto* walk = static_cast<Walk*>(data);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) {
    return _URC_END_OF_STACK;
  }
  // The first frame is this walk's own caller, CaptureStack, which is never included.
  if (walk->seen++ > walk->drop) {
    walk->out[walk->n++] = ip - 1;
  }
  return walk->n < walk->max ? _URC_NO_REASON : _URC_END_OF_STACK;
}

}  // namespace

size_t CaptureStack(uint64_t* out, size_t max, int skip) {
  // The compiler's own unwinder, not libunwind's unw_backtrace: that one keeps a per-thread cache
  // of 16384 frame entries, 256 KiB written in full on a thread's first capture and kept for the
  // thread's life, more than the agent's whole heap; and libunwind's own walk masks and unmasks
  // every signal around each frame's step, tens of microseconds a stack. This one finds each
  // frame's rules through the unwind tables' index, with no lock of its own and no cache to keep.
  if (max == 0) {
    return 0;
  }
  Walk walk{out, max, static_cast<size_t>(skip < 0 ? 0 : skip)};
  const UnwinderTurn turn(/*wait=*/true);
  _Unwind_Backtrace(onFrame, &walk);
  return walk.n;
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
