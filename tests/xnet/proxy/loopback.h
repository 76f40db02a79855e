#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::xnet::proxy::testing {

// A port on 127.0.0.1 that was free a moment ago, for peers that must be told their port.
uint16_t FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(uint16_t port);

// A TCP listener on 127.0.0.1 (port 0, read back) that runs serve(fd) on its own thread for
// each connection it accepts, then closes the connection. Stops accepting and joins every
// thread when destroyed; serve must return once its peer goes away.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int fd)> serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::function<void(int)> serve_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Sends back whatever it receives.
std::unique_ptr<LoopbackListener> StartEchoServer();

// Reads exactly n bytes; returns fewer only when the peer closed or failed first.
std::string ReadExactly(int fd, size_t n);
void WriteString(int fd, const std::string& data);

}  // namespace qb::xnet::proxy::testing
