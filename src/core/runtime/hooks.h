#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/runtime/task.h"

namespace qb::core::runtime {

// Points where the self-profiler listens. Every hook is off (null) until the profiler sets it, and
// while off it costs its call site one predictable branch. The runtime knows nothing of the
// profiler: it only calls what it is given.

// A task waited delay_ns for readiness of a queue, a select or an event (a timer alone does not
// count: that pause is chosen, not imposed); waiting is the innermost Task of the waiting chain.
// Called on the loop thread, after the wait.
using BlockHook = void (*)(int64_t delay_ns, const detail::PromiseBase* waiting);
void SetBlockHook(BlockHook hook);
BlockHook CurrentBlockHook();

// A thread waited delay_ns for a Mutex (mutex.h) another thread held. Called on that thread, lock
// held.
using ContentionHook = void (*)(int64_t delay_ns);
void SetContentionHook(ContentionHook hook);
ContentionHook CurrentContentionHook();

// An operating-system thread is about to be created; called on the creating thread.
using ThreadCreateHook = void (*)();
void SetThreadCreateHook(ThreadCreateHook hook);
// Every place that starts a thread calls this first.
void NoteThreadCreate();

// The resume addresses of the chain of tasks that awaits from innermost outwards: innermost
// first, at most max of them. Loop thread only.
size_t AwaitChain(const detail::PromiseBase* innermost, const void** out, size_t max);

// Calls fn with the name of every live spawned task, oldest first, and the innermost Task it is
// suspended in (null when it waits in something that is not a Task, or has not started). The flow
// BlockOn drives comes first, named "main", while it runs. Loop thread only.
void ForEachLiveTask(
    const std::function<void(std::string_view name, const detail::PromiseBase* innermost)>& fn);

}  // namespace qb::core::runtime
