#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::notify {

// The service manager's notification channel: state changes ("READY=1", "STOPPING=1", a
// "STATUS=" line) and watchdog keep-alives, each one datagram to the Unix socket the manager
// names in the environment. With no socket named every call is a no-op that touches nothing, so
// an agent started by hand or by another supervisor pays a branch per call and no more.
class Notifier {
 public:
  // Disabled: Send does nothing and there is no watchdog.
  Notifier() = default;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as the manager sets them for its child.
  static Notifier FromEnvironment();
  // The same from given values (nullptr for an unset variable) and the caller's pid. A socket
  // name that starts with '@' is in the abstract namespace; one that starts with '/' is a path;
  // anything else (or too long for a socket address) disables notification. The watchdog counts
  // only with a positive interval, and only for the process WATCHDOG_PID names when it is set:
  // a watchdog meant for another process of the same service must not be fed from here.
  static Notifier FromValues(const char* socket, const char* watchdog_usec,
                             const char* watchdog_pid, pid_t self);

  bool Enabled() const { return !socket_.empty(); }
  // The manager's watchdog interval; zero when there is none to feed.
  std::chrono::microseconds WatchdogInterval() const { return watchdog_; }
  // Every how many ticks of a ticker with the given period to send "WATCHDOG=1": half the
  // watchdog interval rounded down, at least every tick, so a keep-alive always arrives well
  // before the manager gives up. Zero when there is no watchdog.
  int64_t WatchdogEvery(std::chrono::nanoseconds tick) const;

  // Sends message (lines of NAME=value) as one datagram. Succeeds at once when disabled.
  Status Send(std::string_view message) const;

 private:
  std::string socket_;  // as named, '@' included
  std::chrono::microseconds watchdog_{0};
};

}  // namespace qb::notify
