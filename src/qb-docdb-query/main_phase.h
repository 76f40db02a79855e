#pragma once

#include "config/config.h"
#include "core/runtime/task.h"
#include "qb-docdb-query/agent_options.h"

namespace qb::agent {

// The main phase after the lock: the queues and the one-second ticker, the start line, the
// forwarder gate, termination handling, the configuration report, the first check-in and the
// start-up event, the four long-running tasks and the forwarder. It never completes: the process
// ends through termination handling or a fatal exit. Runs on the loop as the main task.
core::runtime::Task<void> MainPhase(config::Config* registry, const AgentOptions* opts);

}  // namespace qb::agent
