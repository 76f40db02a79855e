#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/task.h"
#include "core/telemetry/telemetry.h"

namespace qb::sys {

// The queue the collectors put their samples on and the forwarder drains. The owner closes it
// only after both collectors have ended.
using SampleQueue = core::runtime::Chan<core::telemetry::Sample>;

// Reports the ticks the tickers had to drop because a subscriber did not collect them in time:
// every period, one sample for host_id with "agents.<name>.dropped_ticks" (type c), the drops of
// all the tickers since start, and, in a period in which a ticker's total changed,
// "agents.<name>.<subscriber>.dropped_ticks" (type g) for each of its subscribers with drops.
// Paced by its own timer, not by a subscription, so that it keeps counting while ticks are
// being dropped; its periods fall on wall-clock multiples of period (whole seconds). Waits while
// the queue is full. Returns, without a further sample, as soon as every ticker has stopped: the
// period in which that is seen would send none. Loop thread; the tickers and the queue must
// outlive it.
core::runtime::Task<void> GetMissedMultiticks(
    SampleQueue* samples, uint64_t host_id, std::string name,
    std::vector<std::shared_ptr<core::polytick::Ticker>> tickers,
    std::chrono::nanoseconds period = std::chrono::seconds(1));

}  // namespace qb::sys
