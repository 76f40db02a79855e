#pragma once

#include "config/config.h"
#include "qb-docdb-query/agent_options.h"

namespace qb::agent {

// The configuration phase: initialise the registry, register the agent's options, read every
// source, act on help-secret and license, and require api-token and host-id. Returns with the
// configuration in force or ends the process with the documented exit code. Runs on the start-up
// flow before any task, so it may block (the Parameter Store read runs the loop until done).
void configInit(config::Config& registry, AgentOptions& opts);

}  // namespace qb::agent
