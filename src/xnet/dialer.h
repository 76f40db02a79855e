#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/conn.h"

namespace qb::xnet {

// Opens connections. HTTP asks its Dialer for every connection it makes, so a proxy tunnel or a
// test's scripted peer can stand in for plain TCP. Address is "host:port", IPv6 hosts bracketed.
// Loop thread only; errors are values whose text names the network and address.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) = 0;
};

struct TcpDialerOptions {
  // Bounds name resolution and connecting together; zero or less means no limit.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Idle time before the first keep-alive probe and between probes; zero or less turns the
  // probes off. The kernel counts whole seconds, so this rounds up.
  std::chrono::nanoseconds keep_alive = std::chrono::milliseconds(22500);
};

// Direct TCP connections for networks "tcp", "tcp4" and "tcp6". Host names are resolved on a
// short-lived helper thread per lookup so that the loop never blocks and no resolver thread
// stays behind; the addresses found are tried in order until one connects. Failures read
// "dial tcp <address>: <reason>", a time-out has kind kTimeout.
class TcpDialer final : public Dialer {
 public:
  explicit TcpDialer(TcpDialerOptions options = {}) : options_(options) {}
  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override;

 private:
  TcpDialerOptions options_;
};

}  // namespace qb::xnet
