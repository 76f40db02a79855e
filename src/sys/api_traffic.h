#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "core/polytick/polytick.h"
#include "core/runtime/task.h"
#include "sys/missed_multiticks.h"
#include "taskstate/task_state.h"

namespace qb::sys {

// Where the API traffic totals come from: the process's API clients, or a test's numbers. It
// overwrites the totals it is given, and is given the same Stats every second so that its map
// is reused.
using TrafficStats = std::function<void(api::Client::Stats&)>;

// Reports the agent's traffic to the API: for each tick, one sample for host_id stamped with the
// tick's second, with "agents.<name>.api.total.req_count" and ".api.total.bytes_sent" (type d,
// since start), "agents.all.api.total.bytes_sent" and ".req_count" (type c, the increase since
// the last sample that carried one, only when there was one), and
// "agents.<name>.api.<key>.bytes_sent" (type d) for every traffic key seen so far. Waits while
// the queue is full, then reports OK on state. Returns when the tick queue is closed. Loop
// thread; the queues must outlive it.
core::runtime::Task<void> GetApiTraffic(SampleQueue* samples, uint64_t host_id, std::string name,
                                        core::polytick::TickQueue* ticks,
                                        std::shared_ptr<taskstate::State> state,
                                        TrafficStats stats = &api::ReadStats);

}  // namespace qb::sys
