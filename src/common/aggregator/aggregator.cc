#include "common/aggregator/aggregator.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "core/aggregator/client.h"
#include "core/runtime/timer.h"
#include "log/log.h"
#include "taskstate/task_state.h"

namespace qb::common::aggregator {

namespace {

using core::aggregator::Client;
using core::runtime::Task;

constexpr std::chrono::seconds kSelectionAllowance{4};
constexpr std::chrono::milliseconds kRetryInterval{300};

// A Unix socket works when it can be connected: the empty write connects and sends nothing. A
// UDP address works once it resolves; its empty write is an empty datagram, which the
// aggregator ignores.
Task<Status> tryAddress(std::string address) {
  Result<std::unique_ptr<Client>> client = co_await core::aggregator::NewClient("auto", address);
  if (!client) {
    co_return Fail(client.error());
  }
  Result<size_t> written = co_await (*client)->Write({});
  (void)co_await (*client)->Close();
  if (!written) {
    co_return Fail(written.error());
  }
  co_return Ok();
}

// Why a Unix socket cannot be connected, which the client's error does not keep: one
// non-blocking connect of our own, and the socket's owner and mode. An agent running as root
// with no capability (the packaged units) is refused a socket owned by another user unless the
// mode lets others write; under a private user namespace the owner even shows as "nobody".
std::string unixSocketReason(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return "path too long for a Unix socket";
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return std::string("socket: ") + std::strerror(errno);
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  std::string reason =
      rc == 0 ? std::string("connects now") : std::string("connect: ") + std::strerror(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    char owner[96];
    std::snprintf(owner, sizeof owner,
                  " (owner uid %u gid %u, mode %04o; the agent runs as uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(::geteuid()));
    reason += owner;
  }
  return reason;
}

}  // namespace

Task<void> SendToAggregator(std::vector<std::string> addresses, Protocol protocol,
                            std::string agent_name, SampleQueue* samples, ExitSignal* exited,
                            core::aggregator::ForwarderOptions options, Chosen chosen) {
  taskstate::ExitGuard exit_guard(taskstate::Start("aggregator.SendToAggregator"));
  const auto start = std::chrono::steady_clock::now();
  std::string passed_over;
  for (const std::string& address : addresses) {
    Error last;
    for (;;) {
      Status tried = co_await tryAddress(address);
      if (tried) {
        log::Printf("Using aggregator URI %s", address);
        if (chosen) {
          chosen(address, passed_over);
        }
        if (protocol == Protocol::kBinary) {
          co_await core::aggregator::SendGobsToAggregator(samples, exited, address, agent_name,
                                                          log::Writer(), options);
        } else {
          co_await core::aggregator::SendToAggregator(samples, exited, address, agent_name,
                                                      log::Writer(), options);
        }
        co_return;
      }
      last = tried.error();
      if (core::aggregator::IsUnsupportedSocket(last) ||
          std::chrono::steady_clock::now() - start >= kSelectionAllowance) {
        break;
      }
      co_await core::runtime::SleepFor(kRetryInterval);
    }
    log::Printf("Ignoring aggregator URI %s: %v", address, last);
    std::string why = last.message();
    if (!address.empty() && address[0] == '/' && !core::aggregator::IsUnsupportedSocket(last)) {
      why = unixSocketReason(address);
      log::Printf("aggregator socket %s: %s", address, why);
    }
    if (!passed_over.empty()) {
      passed_over += ", ";
    }
    passed_over.append(address).append(": ").append(why);
  }
  log::Fatalf("No valid aggregator URIs");
}

}  // namespace qb::common::aggregator
