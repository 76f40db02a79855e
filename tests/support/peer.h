#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qb::testing {

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(uint16_t port);

// A peer program (a proxy, a TLS front) started by a test on a free loopback port and stopped
// with the object: TERM, then reaped within 5 s (KILL after). Ports are picked before the peer
// binds them, so a start that loses its port to someone else is tried again on another. Its
// standard output and error go to <name>.out and <name>.err in dir.
class Peer {
 public:
  using Argv = std::function<std::vector<std::string>(uint16_t port)>;
  Peer(const TempDir& dir, std::string name, const Argv& argv,
       std::chrono::milliseconds start_limit = std::chrono::seconds(10));
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Up() const { return child_ != nullptr; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // What the peer wrote to standard error, for the message of a failed start.
  std::string Errors() const;

 private:
  std::string err_path_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// How to start microsocks, the SOCKS5 proxy, on a peer's port: loopback only, asking every
// client for user and password.
Peer::Argv MicrosocksArgv(const std::string& user, const std::string& password);

}  // namespace qb::testing
