#include "xnet/proxy/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace qb::xnet::proxy::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd_, 16);
  port_ = boundPort(fd_);
  acceptor_ = std::thread([this] {
    while (true) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        return;  // shut down by the destructor
      }
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(conn);
      threads_.emplace_back([this, conn] {
        serve_(conn);
        ::shutdown(conn, SHUT_RDWR);
      });
    }
  });
}

LoopbackListener::~LoopbackListener() {
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(fd_);
  std::lock_guard<std::mutex> lock(mu_);
  for (int conn : open_) {
    ::shutdown(conn, SHUT_RDWR);  // wakes a serve() still reading
  }
  for (std::thread& t : threads_) {
    t.join();
  }
  for (int conn : open_) {
    ::close(conn);
  }
}

std::unique_ptr<LoopbackListener> StartEchoServer() {
  return std::make_unique<LoopbackListener>([](int fd) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      WriteString(fd, std::string(buf, static_cast<size_t>(n)));
    }
  });
}

std::string ReadExactly(int fd, size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void WriteString(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

}  // namespace qb::xnet::proxy::testing
