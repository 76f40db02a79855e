/*
 * Takes in an agent's traffic on a UDP socket and a Unix stream socket and hands it out as Arrival
 * records. Open sets the sockets up, Poll then accepts connections and reads what is ready, and
 * readStream passes stream bytes through the connection's own framer to get whole messages. Drain
 * collects what is still queued and closes everything, while ReopenUnix renews just the Unix side.
 * A descriptor of -1 means closed throughout. Datagrams and streams are read into the same
 * scratch_ buffer, so calls must not overlap.
 */
#include "tools/aggr-listen/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "xnet/address.h"

namespace qb::tools::aggr_listen {

namespace {

// Reads errno, so it has to run before any other call that may change it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Open(const Options& options) {
  // Owned from the start, so a failing return below runs the destructor, which closes whatever was
  // opened by then.
  std::unique_ptr<Listener> l(new Listener());
  if (!options.udp_address.empty()) {
    auto hp = xnet::SplitHostPort(options.udp_address);
    if (!hp) {
      return Fail(hp.error());
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // inet_pton returns 1 only for a literal of the given family, so IPv4 is tried first, then
    // IPv6; host names are not resolved.
    if (inet_pton(AF_INET, hp->host.c_str(), &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      sin->sin_port = htons(hp->port);
      len = sizeof *sin;
    } else if (inet_pton(AF_INET6, hp->host.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(hp->port);
      len = sizeof *sin6;
    } else {
      return Fail("udp address " + options.udp_address + ": not a literal IP address");
    }
    l->udp_fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l->udp_fd_ < 0) {
      return Fail(errnoText("socket"));
    }
    int rcvbuf = options.udp_receive_buffer;
    ::setsockopt(l->udp_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::bind(l->udp_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Fail(errnoText("bind " + options.udp_address));
    }
    // Port 0 lets the kernel choose, so the bound address is read back. len becomes the full
    // storage size again, as getsockname takes it as the room available.
    len = sizeof ss;
    ::getsockname(l->udp_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &sin->sin_addr, text.data(), text.size());
      l->udp_address_ = xnet::JoinHostPort(text.data(), ntohs(sin->sin_port));
    } else {
      inet_ntop(AF_INET6, &sin6->sin6_addr, text.data(), text.size());
      l->udp_address_ = xnet::JoinHostPort(text.data(), ntohs(sin6->sin6_port));
    }
  }
  if (!options.unix_path.empty()) {
    l->unix_path_ = options.unix_path;
    if (Status s = l->openUnix(); !s) {
      return Fail(s.error());
    }
  }
  return l;
}

Listener::~Listener() {
  CloseUnix();
  if (udp_fd_ >= 0) {
    ::close(udp_fd_);
  }
}

Status Listener::openUnix() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must remain for the closing zero: where sun_path holds 108 bytes, as on Linux, the
  // longest path is 107.
  if (unix_path_.size() >= sizeof addr.sun_path) {
    return Fail("unix socket path too long: " + unix_path_);
  }
  std::memcpy(addr.sun_path, unix_path_.data(), unix_path_.size());
  struct stat st {};
  // lstat does not follow a symbolic link, and only a socket is removed; any other file stays and
  // makes bind fail.
  if (::lstat(unix_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(unix_path_.c_str());
  }
  unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (unix_fd_ < 0) {
    return Fail(errnoText("socket"));
  }
  if (::bind(unix_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(unix_fd_, 16) != 0) {
    // The message is built before close, which could overwrite errno.
    Status failed = Fail(errnoText("listen unix " + unix_path_));
    ::close(unix_fd_);
    unix_fd_ = -1;
    return failed;
  }
  return Ok();
}

void Listener::CloseUnix() {
  for (auto& c : conns_) {
    ::close(c->fd);
  }
  conns_.clear();
  // The path is unlinked only while this listener holds the listening socket. After Drain or a
  // failed openUnix the descriptor is -1, and a file at the path is left alone.
  if (unix_fd_ >= 0) {
    ::close(unix_fd_);
    unix_fd_ = -1;
    ::unlink(unix_path_.c_str());
  }
}

std::vector<Arrival> Listener::Drain() {
  std::vector<Arrival> out;
  if (unix_fd_ >= 0) {
    // A writer whose connection is still waiting to be accepted has had its writes taken too.
    pollfd p{unix_fd_, POLLIN, 0};
    // The listening socket blocks, so a poll with zero timeout checks that a connection is waiting
    // before accept4 is called.
    while (::poll(&p, 1, 0) == 1) {
      int fd = ::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        break;
      }
      ++accepted_;
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      conns_.push_back(std::move(c));
    }
    ::close(unix_fd_);
    unix_fd_ = -1;
    ::unlink(unix_path_.c_str());
  }
  for (auto& c : conns_) {
    ::shutdown(c->fd, SHUT_RD);
    // With the reading side shut, a read returns what is queued and then 0; the bound only
    // guards against a kernel that says EAGAIN instead.
    for (int reads = 0; c->fd >= 0 && reads < 100000; ++reads) {
      readStream(*c, out);
    }
    if (c->fd >= 0) {
      ::close(c->fd);
    }
  }
  conns_.clear();
  if (udp_fd_ >= 0) {
    for (;;) {
      ssize_t n = ::recv(udp_fd_, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      out.push_back(Arrival{std::chrono::system_clock::now(),
                            "udp",
                            std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + n),
                            {}});
    }
    ::close(udp_fd_);
    udp_fd_ = -1;
  }
  return out;
}

Status Listener::ReopenUnix() {
  // Closing first also drops the existing connections; accepted_ keeps counting across the
  // reopening.
  CloseUnix();
  return openUnix();
}

void Listener::readStream(Conn& c, std::vector<Arrival>& out) {
  ssize_t n = ::read(c.fd, scratch_.data(), scratch_.size());
  // Taken once per read, so the messages completed by the same read share one arrival time.
  auto now = std::chrono::system_clock::now();
  if (n <= 0) {
    // Nothing to read yet, or a signal came in between: the connection stays open.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    // A stream that ends on a message boundary holds nothing here and closes without an Arrival.
    if (c.framer.Buffered() > 0) {
      out.push_back(Arrival{now,
                            "unix",
                            {},
                            "connection ended inside a message, " +
                                std::to_string(c.framer.Buffered()) + " bytes held"});
    }
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  c.framer.Append(std::span<const uint8_t>(scratch_.data(), static_cast<size_t>(n)));
  // One read can complete several messages or none: the first 20 bytes of a 32-byte message stay
  // in the framer until the rest comes.
  for (;;) {
    auto next = c.framer.Next();
    // A failed result means the framing is lost, so the connection is closed; an empty optional,
    // tested next, just means more bytes are needed.
    if (!next) {
      out.push_back(Arrival{now, "unix", {}, next.error().message()});
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    if (!*next) {
      return;
    }
    out.push_back(Arrival{now, "unix", std::move(**next), {}});
  }
}

std::vector<Arrival> Listener::Poll(std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  if (udp_fd_ >= 0) {
    fds.push_back({udp_fd_, POLLIN, 0});
  }
  if (unix_fd_ >= 0) {
    fds.push_back({unix_fd_, POLLIN, 0});
  }
  for (auto& c : conns_) {
    fds.push_back({c->fd, POLLIN, 0});
  }
  std::vector<Arrival> out;
  // A timeout gives 0 and an interrupting signal -1. Both return an empty list, so the caller gets
  // control back and can look at its stop flag.
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) {
    return out;
  }
  for (const pollfd& p : fds) {
    if (p.revents == 0) {
      continue;
    }
    if (p.fd == udp_fd_) {
      // Everything queued now, each with its own arrival time.
      for (;;) {
        ssize_t n = ::recv(udp_fd_, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
        // Zero is a datagram without content, not an end, and is kept as an Arrival with no bytes.
        if (n < 0) {
          break;
        }
        out.push_back(Arrival{std::chrono::system_clock::now(),
                              "udp",
                              std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + n),
                              {}});
      }
    } else if (p.fd == unix_fd_) {
      // One connection is accepted per call; others still waiting keep the socket readable, so the
      // next Poll returns at once for them.
      int fd = ::accept4(unix_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++accepted_;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        conns_.push_back(std::move(c));
      }
    } else {
      // The listening socket stands before the connections in fds, so a descriptor number closed
      // here cannot be taken by a connection accepted in the same round.
      for (auto& c : conns_) {
        if (c->fd == p.fd) {
          readStream(*c, out);
        }
      }
    }
  }
  // Finished connections are removed after the loop, since erasing inside it would break the
  // iteration over conns_.
  std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  return out;
}

}  // namespace qb::tools::aggr_listen
