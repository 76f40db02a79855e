#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace qb::log {

// Where the local syslog daemon listens, in the order they are tried (first as datagram sockets,
// then as stream sockets).
std::vector<std::string> LocalSyslogPaths();

// A client of the local syslog daemon. Each message goes out as one frame of the local form
// "<6>Dec 15 12:00:00 tag[pid]: message\n" (no host name: the daemon adds its own). A failed
// write reconnects once and retries; then the message is lost and the error returned. No lock of
// its own: its one owner (the logger's line writer) serialises calls. Writes block while the
// daemon's socket buffer is full, as every local syslog sender does.
class SyslogClient {
 public:
  // Connects to the first reachable socket; "Unix syslog delivery error" when none is.
  static Result<std::unique_ptr<SyslogClient>> Dial(int priority, std::string tag,
                                                    std::vector<std::string> socket_paths);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  Status Write(std::string_view message);

 private:
  SyslogClient(int priority, std::string tag, std::vector<std::string> socket_paths);
  Status connect();
  Status writeOnce(std::string_view frame);
  void closeSocket();

  int priority_;
  std::string tag_;
  std::vector<std::string> socket_paths_;
  int fd_ = -1;
};

}  // namespace qb::log
