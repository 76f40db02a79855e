#include "prof/capture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace qb::prof {

size_t CaptureStack(uint64_t* out, size_t max, int skip) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) {
    return 0;
  }
  size_t n = 0;
  // The first step leaves this function's own frame.
  while (n < max && unw_step(&cursor) > 0) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) {
      break;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    out[n++] = ip - 1;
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
