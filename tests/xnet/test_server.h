#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certs/certs.h"

namespace qb::xnet::testing {

// One accepted connection, seen from the server's side: blocking calls on the server's own
// thread, plain or TLS.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // One HTTP request: the head and a Content-Length body. Empty when the peer closed first.
  virtual std::string ReadRequest() = 0;
  // Up to max bytes as they come; empty at the end of the stream.
  virtual std::string ReadSome(size_t max) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Bytes straight onto the socket, around TLS: with them a test sends a record cut short.
  virtual bool WriteRaw(std::string_view data) = 0;
  // Ends the connection by closing TCP alone, with no TLS close_notify first, as many servers
  // and load balancers do. Without it the server sends close_notify once the handler returns.
  virtual void CloseWithoutNotify() = 0;
  // Blocks until the peer closes or the server stops: a peer that never answers.
  void Stall() {
    while (!ReadSome(4096).empty()) {
    }
  }
};

// A loopback server on 127.0.0.1 with a port chosen by the kernel, for tests only. Each
// connection runs handler on a thread of its own; the destructor cuts every connection and
// joins the threads. With an identity it speaks TLS (a failed handshake skips the handler); the
// certificates after the first in its cert_pem are sent as the chain (intermediates).
class TestServer {
 public:
  using Handler = std::function<void(ServerConn&)>;
  explicit TestServer(Handler handler, std::optional<tools::certs::Identity> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // TLS handshakes that resumed an earlier session rather than making a new one.
  int Resumed() const { return resumed_.load(); }
  // The requests read by ReadRequest, in order.
  std::vector<std::string> Requests() const;

  struct Impl;

 private:
  void acceptLoop();
  std::unique_ptr<Impl> impl_;
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> resumed_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
  friend class PlainConn;
};

// A port on 127.0.0.1 where nothing listens (bound, never listening), so a connect is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs a command with /bin/sh and returns its standard output and, if asked, its exit code.
std::string RunCommand(const std::string& command, int* exit_code = nullptr);

}  // namespace qb::xnet::testing
