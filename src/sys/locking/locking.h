#pragma once

#include <string>

#include "core/base/result.h"

namespace qb::sys::locking {

// Takes the single-instance lock: creates dir (with its parents, 0755), opens or creates the
// empty lock file dir/name (0400) and locks it exclusively without waiting. On success the lock
// is held until the process ends: the descriptor is kept open for the rest of the process, and the
// kernel drops the lock when it closes at exit, so a lock file left on disk never blocks a new
// run. A directory that cannot be created ends the process through the fatal log (code 1); any
// other failure, a lock held elsewhere included, is returned. Start-up flow only.
Status LockProcess(const std::string& dir, const std::string& name);

// Applies flock(LOCK_EX | LOCK_NB) to an open descriptor and returns the system's error, if any:
// "resource temporarily unavailable" at once when another open file holds the lock.
// NOLINTNEXTLINE(readability-identifier-naming): the name the design gives it
Status LockFile_NoBlock(int fd);

}  // namespace qb::sys::locking
