#pragma once

#include <string>
#include <string_view>

#include "core/ts/ts.h"

// The task states: what each of the agent's tasks last reported about itself. This header holds
// the plain values that travel (the status words and one task's record), so that the API client
// can carry them without depending on the registry in task_state.h.

namespace qb::taskstate {

// The status words, exactly as the check-in sends them.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// The state of one task as the check-in reports it. A plain value, any thread.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;  // the message of a warning, error or unfinished report; else empty
  core::ts::Ts Ts;    // the second of the last write
};

}  // namespace qb::taskstate
