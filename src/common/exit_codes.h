#pragma once

namespace qb::common {

// Every way the agent's process ends, by exit code. Supervisors and init systems act on these, so
// a code never changes its meaning.
inline constexpr int kExitOk = 0;        // a listing or version printed, or a termination signal
inline constexpr int kExitFatal = 1;     // a fatal log line: bad options, log destination, lock dir
inline constexpr int kExitNoToken = 3;   // api-token missing
inline constexpr int kExitBadProxy = 4;  // network set-up failed
inline constexpr int kExitLocked = 5;    // another instance holds the single-instance lock
inline constexpr int kExitConfigFetch = 7;  // configuration fetch from the API failed
inline constexpr int kExitPanic = 125;      // unexpected failure of the main task

}  // namespace qb::common
