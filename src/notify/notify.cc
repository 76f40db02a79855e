#include "notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qb::notify {

namespace {

// A decimal without sign, spaces or trailing text, as the manager writes it.
bool parseUnsigned(const char* text, uint64_t& out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  return FromValues(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                    std::getenv("WATCHDOG_PID"), ::getpid());
}

Notifier Notifier::FromValues(const char* socket, const char* watchdog_usec,
                              const char* watchdog_pid, pid_t self) {
  Notifier n;
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@')) {
    return n;
  }
  // A path needs its terminating NUL inside sun_path; an abstract name does not.
  size_t room = sizeof(sockaddr_un::sun_path) - (socket[0] == '/' ? 1 : 0);
  size_t length = std::strlen(socket);
  if (length < 2 || length > room) {
    return n;
  }
  n.socket_ = socket;

  uint64_t usec = 0;
  if (!parseUnsigned(watchdog_usec, usec) || usec == 0) {
    return n;
  }
  if (watchdog_pid != nullptr) {
    uint64_t pid = 0;
    if (!parseUnsigned(watchdog_pid, pid) || pid != static_cast<uint64_t>(self)) {
      return n;
    }
  }
  n.watchdog_ = std::chrono::microseconds(usec);
  return n;
}

int64_t Notifier::WatchdogEvery(std::chrono::nanoseconds tick) const {
  if (watchdog_.count() == 0 || tick.count() <= 0) {
    return 0;
  }
  int64_t every = std::chrono::nanoseconds(watchdog_ / 2) / tick;
  return every < 1 ? 1 : every;
}

Status Notifier::Send(std::string_view message) const {
  if (!Enabled()) {
    return Ok();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  if (socket_[0] == '@') {
    // The abstract name is the bytes after a leading NUL, exactly as long as the address says.
    addr.sun_path[0] = '\0';
  } else {
    addr_len += 1;  // the path's NUL, already zero
  }

  // One short-lived socket per message: messages are rare (start, stop, a keep-alive every few
  // seconds), and nothing stays open for a manager that may go away.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail(std::string("socket: ") + std::strerror(errno));
  }
  // Never waits for a manager whose queue is full: the caller is the agent's one loop thread, and
  // a message lost that way is better than a loop held up.
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (sent < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (sent < 0) {
    return Fail("sendto " + socket_ + ": " + std::strerror(err));
  }
  return Ok();
}

}  // namespace qb::notify
