#pragma once

#include <ctime>

namespace qb::log {

// The current second for line headers. time(2) reads the kernel's coarse clock, which trails the
// real one by up to a scheduler tick, so a line written just after a second begins would carry
// the second before it: a tick logged at 12:00:01.001 must not read 12:00:00.
inline time_t wallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

}  // namespace qb::log
