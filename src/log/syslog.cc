/*
 * Delivers log messages to the local syslog daemon over a Unix socket that stays open between
 * calls. Dial hands out a client only once connect has found a listener, and Write builds the
 * whole frame first, so the same bytes can go out again after a reconnect. The calls share fd_,
 * where -1 means no socket.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/wall_clock.h"

namespace qb::log {

namespace {

int dialUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  // The length must stay below the array size: the zeroed byte after the copy ends the path. With
  // a 108-byte sun_path, 107 bytes still pass.
  if (path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> LocalSyslogPaths() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

SyslogClient::SyslogClient(int priority, std::string tag, std::vector<std::string> socket_paths)
    : priority_(priority), tag_(std::move(tag)), socket_paths_(std::move(socket_paths)) {}

SyslogClient::~SyslogClient() { closeSocket(); }

Result<std::unique_ptr<SyslogClient>> SyslogClient::Dial(int priority, std::string tag,
                                                         std::vector<std::string> socket_paths) {
  std::unique_ptr<SyslogClient> c(
      new SyslogClient(priority, std::move(tag), std::move(socket_paths)));
  if (Status connected = c->connect(); !connected) {
    return Fail(connected.error());
  }
  return c;
}

void SyslogClient::closeSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status SyslogClient::connect() {
  closeSocket();
  // A Unix connect fails when the type differs from the listener's, so a stream daemon is reached
  // only in the second round.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : socket_paths_) {
      fd_ = dialUnix(type, path);
      if (fd_ >= 0) {
        return Ok();
      }
    }
  }
  return Fail("Unix syslog delivery error");
}

Status SyslogClient::writeOnce(std::string_view frame) {
  if (fd_ < 0) {
    return Fail("not connected");
  }
  // MSG_NOSIGNAL: a daemon that closed its end of a stream must cost a lost line, not SIGPIPE.
  // A stream may take the frame in pieces; a datagram goes in one piece or fails.
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(std::strerror(errno));
    }
    // If a stream takes 60 of 100 bytes, the next send starts at byte 60 with 40 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status SyslogClient::Write(std::string_view message) {
  time_t now = wallSeconds();
  struct tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  char head[64];
  std::snprintf(head, sizeof head, "<%d>%s ", priority_, stamp);
  std::string frame;
  // 48 covers the rest: "<6>Dec 15 12:00:00 " is 19 bytes, "[12345]: " 9 and the newline 1.
  frame.reserve(message.size() + tag_.size() + 48);
  frame += head;
  frame += tag_;
  frame += '[';
  frame += std::to_string(::getpid());
  frame += "]: ";
  frame += message;
  if (message.empty() || message.back() != '\n') {
    frame += '\n';
  }
  if (fd_ >= 0 && writeOnce(frame)) {
    return Ok();
  }
  // The daemon restarted or the socket broke: one fresh connection, one more try.
  if (Status connected = connect(); !connected) {
    return connected;
  }
  // Starts again from the first byte, even if the broken stream had already taken part of the
  // frame.
  return writeOnce(frame);
}

}  // namespace qb::log
