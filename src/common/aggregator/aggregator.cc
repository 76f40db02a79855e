#include "common/aggregator/aggregator.h"

#include <chrono>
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

}  // namespace

Task<void> SendToAggregator(std::vector<std::string> addresses, Protocol protocol,
                            std::string agent_name, SampleQueue* samples, ExitSignal* exited,
                            core::aggregator::ForwarderOptions options) {
  taskstate::ExitGuard exit_guard(taskstate::Start("aggregator.SendToAggregator"));
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& address : addresses) {
    Error last;
    for (;;) {
      Status tried = co_await tryAddress(address);
      if (tried) {
        log::Printf("Using aggregator URI %s", address);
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
  }
  log::Fatalf("No valid aggregator URIs");
}

}  // namespace qb::common::aggregator
