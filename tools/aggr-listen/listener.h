#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "tools/aggr-listen/decode.h"

namespace qb::tools::aggr_listen {

// What came in: one datagram, or one whole binary message read off a stream connection.
struct Arrival {
  std::chrono::system_clock::time_point at;
  std::string transport;  // "udp" or "unix"
  std::vector<uint8_t> bytes;
  // Set instead of bytes when a stream does not frame: a bad length field, or the connection
  // ended inside a message.
  std::string error;
};

// Listens as qb-aggregator would, on a UDP address and/or a Unix stream socket, with plain
// blocking sockets and poll: no threads of its own, one caller at a time. A stale socket file
// at the path is replaced; the file is removed again when the Unix side closes.
class Listener {
 public:
  struct Options {
    std::string unix_path;             // empty: no Unix socket
    std::string udp_address;           // "host:port", port 0 for any; empty: no UDP
    int udp_receive_buffer = 4 << 20;  // SO_RCVBUF; a small one fills while nobody reads
  };

  static Result<std::unique_ptr<Listener>> Open(const Options& options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound UDP address, with the port the system chose.
  std::string UdpAddress() const { return udp_address_; }
  // Waits up to limit for traffic and returns what arrived, in order.
  std::vector<Arrival> Poll(std::chrono::milliseconds limit);
  // Stops listening on the Unix socket and drops its connections, as an aggregator that goes
  // away; ReopenUnix listens on the same path again.
  void CloseUnix();
  Status ReopenUnix();
  // Stops as an aggregator that shuts down in order: no new connections, and every connection's
  // reading side shut, so that a writer's next write fails instead of filling a buffer nobody
  // reads; then returns what was already sent, up to the end of each stream and of the UDP
  // queue. A sender that counts a write as done can then rely on it having arrived.
  std::vector<Arrival> Drain();
  // Stream connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  struct Conn {
    int fd = -1;
    StreamFramer framer;
  };
  Listener() = default;
  Status openUnix();
  void readStream(Conn& c, std::vector<Arrival>& out);

  std::string unix_path_;
  int unix_fd_ = -1;
  int udp_fd_ = -1;
  std::string udp_address_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int accepted_ = 0;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(65536);  // the largest datagram
};

}  // namespace qb::tools::aggr_listen
