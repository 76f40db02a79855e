#pragma once

#include <cstdint>

#include "core/runtime/task.h"
#include "prof/profile.h"

namespace qb::prof {

// Time tasks spend waiting for readiness (queue send and receive, select, events; a timer alone
// is a pause, not counted), with the waiting task's await chain. A wait of at least rate
// nanoseconds is always recorded, a shorter one with probability delay/rate; 0 switches it off.
// Loop thread only.
void SetBlockProfileRate(int64_t rate);
ProfileBuilder WriteBlockProfile();

// Contention on the process's shared locks (core::runtime::Mutex): on average 1 in fraction of
// the contended acquisitions is recorded, with the waiting thread's stack, its count and delay
// multiplied by fraction; 0 switches it off. Returns the previous fraction.
int SetMutexProfileFraction(int fraction);
ProfileBuilder WriteMutexProfile();

// Every live task, labelled "task" with the name it was spawned under, with its await chain; the
// task that asks (self, innermost Task) gets its thread's stack in front of its chain. When
// self_return is the return address of a call made in self's own function, the thread's stack
// ends at that frame and the chain goes on from the task awaiting self, so that self's function
// is listed once. Loop thread only.
ProfileBuilder WriteGoroutineProfile(const core::runtime::detail::PromiseBase* self,
                                     const void* self_return = nullptr);

// The stack at each creation of an operating-system thread since the process started.
ProfileBuilder WriteThreadCreateProfile();

}  // namespace qb::prof
