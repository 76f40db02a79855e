/*
 * Starts a peer program on a loopback port and keeps it only if it is still running once that port
 * accepts connections. Each attempt takes a fresh port from FreePort and has the caller's Argv
 * build the command line for it; child_ stays null when every attempt fails, which is what Up()
 * reports.
 */
#include "support/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/moto_server.h"
#include "support/wait.h"

namespace qb::testing {

bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Peer::Peer(const TempDir& dir, std::string name, const Argv& argv,
           std::chrono::milliseconds start_limit)
    : err_path_(dir / (name + ".err")) {
  // The start limit applies to each attempt, so three failures at the default 10 s can take about
  // 30 s.
  for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
    port_ = FreePort();
    auto child = std::make_unique<ChildProcess>(argv(port_), std::vector<std::string>{},
                                                dir / (name + ".out"), err_path_);
    bool up = WaitFor([&] { return !child->Running() || PortAccepts(port_); }, start_limit);
    // The wait also succeeds when the child has exited, or when another process answers on the
    // port, so the child itself must be alive. A rejected child is killed by its destructor before
    // the next attempt.
    if (up && child->Running()) {
      child_ = std::move(child);
    }
  }
}

Peer::~Peer() {
  if (child_) {
    child_->Signal(SIGTERM);
    if (!child_->WaitExit(std::chrono::seconds(5))) {
      child_->Signal(SIGKILL);
      child_->WaitExit(std::chrono::seconds(5));
    }
  }
}

std::string Peer::Errors() const { return ReadWholeFile(err_path_); }

Peer::Argv MicrosocksArgv(const std::string& user, const std::string& password) {
  // Captured by value, so the returned function can outlive the arguments.
  return [user, password](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/microsocks",
                                    "-i",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(port),
                                    "-u",
                                    user,
                                    "-P",
                                    password};
  };
}

}  // namespace qb::testing
