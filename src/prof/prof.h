#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api-client/client.h"
#include "core/base/result.h"
#include "core/runtime/task.h"

namespace qb::prof {

// Profiles the agent for one interval after another and uploads each profile, under the host and
// agent name, with the type as the profile's name. option is "<type>/<interval>": cpu, heap,
// block, mutex, goroutine or threadcreate, and a positive duration ("30s", "5m"). Returns only on
// a bad option or when processor profiling cannot start; the sampling settings it changed are
// undone by then. Runs as a task of its own; a failed upload is logged and the next pass goes on.
core::runtime::Task<Status> Profile(std::shared_ptr<api::Client> client, uint64_t host_id,
                                    std::string agent_name, std::string option);

}  // namespace qb::prof
