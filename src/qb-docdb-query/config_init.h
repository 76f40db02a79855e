#pragma once

#include <memory>

#include "api-client/client.h"
#include "config/config.h"
#include "qb-docdb-query/agent_options.h"

namespace qb::agent {

// The configuration phase: initialise the registry, register the agent's options, read every
// source, act on help-secret and license, require api-token and host-id, make the API client, set
// up the network, fetch the configuration from the API when asked. Returns with the
// configuration in force or ends the process with the documented exit code. Runs on the start-up
// flow before any task, so it may block (the Parameter Store read runs the loop until done).
void configInit(config::Config& registry, AgentOptions& opts);

// The API client configInit made (with api-uri, api-token and dry-run), shared by every part of
// the agent that calls the API; null before configInit.
const std::shared_ptr<api::Client>& ApiClient();

}  // namespace qb::agent
