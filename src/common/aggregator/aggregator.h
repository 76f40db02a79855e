#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/aggregator/forwarder.h"
#include "core/runtime/task.h"

namespace qb::common::aggregator {

using core::aggregator::ExitSignal;
using core::aggregator::SampleQueue;

enum class Protocol { kText, kBinary };

using Chosen = std::function<void(const std::string& address, const std::string& passed_over)>;

// The agent's forwarder task, under the task state "aggregator.SendToAggregator" (exited on
// every way out). Picks the first address that works: a Unix socket path works when it can be
// connected, a UDP address when it resolves and a local socket opens. The first address is
// tried again every 300 ms until 4 seconds have passed since the start; after that each next
// address gets one try. Logs "Using aggregator URI <address>" and runs the binary or text
// forwarder there, with the log line writer as its logger, until the sample queue is closed and
// drained; the forwarder sends 1 on exited as it ends. Logs "Ignoring aggregator URI <address>:
// <error>" for each address given up, and "No valid aggregator URIs" at FATAL (the process
// ends with code 1) when none is left. The choice is never revisited while the agent runs.
// A Unix socket given up gets a second line with the system's reason for refusing the
// connection and the socket's owner and mode, because the usual reason is that the socket
// belongs to a user the agent, without capabilities, may not write as.
//
// chosen, when given, hears the address taken and why those before it were given up ("" when
// it was the first), before forwarding starts: the agent shows it in its status line.
//
// The agent takes the token from exited, then: Spawn("aggregator.SendToAggregator",
//   SendToAggregator(addresses, Protocol::kBinary, "qb-docdb-query", &samples, &exited));
core::runtime::Task<void> SendToAggregator(std::vector<std::string> addresses, Protocol protocol,
                                           std::string agent_name, SampleQueue* samples,
                                           ExitSignal* exited,
                                           core::aggregator::ForwarderOptions options = {},
                                           Chosen chosen = {});

}  // namespace qb::common::aggregator
