#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace qb::core::aggregator {

using runtime::Task;

// The queue the collectors put their samples on (capacity 400; a full queue makes them wait),
// and the one-slot queue on which a forwarder hands back its exit token.
using SampleQueue = runtime::Chan<telemetry::Sample>;
using ExitSignal = runtime::Chan<int>;

struct ForwarderOptions {
  // Between two summary lines, which also restart the counters.
  std::chrono::nanoseconds summary_period = std::chrono::minutes(10);
};

// The forwarders: the one task that empties the sample queue into qb-aggregator at address.
// Each sample with points gets one more, "agents.<agent>.metrics_sent.count" (its number of
// points; none without an agent name), is flattened and written; a failed or short write is
// counted, kept as the last error and its data dropped, never retried. Counters go to logger
// (its plain Printf, so at every level; nothing when it is null) every summary period and once
// more when the queue is closed and drained. On every way out, normal or a Panic, the client is
// closed and then 1 is sent on exited (when given), waiting for room. Failing to create the
// client ends the process through logger ("unable to create client for <address> : <error>"),
// or raises Panic("unable to create client") without one. Loop thread only.
//
// SendToAggregator sends text lines in datagrams of about 508 bytes; a Unix socket address ends
// the process with the FATAL line "plain over unix socket not yet supported" and exit code 1.
Task<void> SendToAggregator(SampleQueue* samples, ExitSignal* exited, std::string address,
                            std::string agent_name, std::shared_ptr<log::LineWriter> logger,
                            ForwarderOptions options = {});

// SendGobsToAggregator sends binary messages: on a Unix stream socket back to back, up to 7735
// bytes each, as they come; over UDP in datagrams of at most 508 bytes, paced over 29-725 ms of
// each second (see Pacer). An observation whose name is longer than 255 bytes cannot be written
// in a binary record: it is left out, the rest of its sample is sent, and the last error says so.
Task<void> SendGobsToAggregator(SampleQueue* samples, ExitSignal* exited, std::string address,
                                std::string agent_name, std::shared_ptr<log::LineWriter> logger,
                                ForwarderOptions options = {});

}  // namespace qb::core::aggregator
