#include "prof/capture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>

namespace qb::prof {

size_t CaptureStack(uint64_t* out, size_t max, int skip) {
  // unw_backtrace keeps a per-thread cache of how to step each frame, which makes a repeated
  // capture (an allocation sample) a few hundred nanoseconds instead of a full walk of the unwind
  // tables. Its first entry is this function.
  constexpr size_t kRoom = kMaxDepth + 16;
  void* raw[kRoom];
  const size_t drop = 1 + static_cast<size_t>(skip < 0 ? 0 : skip);
  const size_t want = std::min(kRoom, max + drop);
  const int got = unw_backtrace(raw, static_cast<int>(want));
  size_t n = 0;
  for (size_t i = drop; i < static_cast<size_t>(got < 0 ? 0 : got) && n < max; ++i) {
    out[n++] = reinterpret_cast<uintptr_t>(raw[i]) - 1;
  }
  return n;
}

size_t CaptureInterrupted(void* ucontext, uint64_t* out, size_t max) {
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
