#pragma once

#include "core/base/result.h"
#include "prof/profile.h"

namespace qb::prof {

// Processor profiling: SIGPROF at 100 Hz of the process's processor time, each signal recording
// the stack of whichever thread was running. One at a time per process.

// Fails when processor profiling already runs, or the timer cannot be set.
Status StartCPUProfile();
// Stops it and writes what it gathered; an empty profile when it was not running.
ProfileBuilder StopCPUProfile();

}  // namespace qb::prof
