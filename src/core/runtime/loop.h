#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/task.h"

namespace qb::core::runtime {

struct WaitAnyState;

// The processor: one event loop run by one thread, on which every agent task runs. Tasks
// interleave at their await points and never run in parallel, so state touched only by tasks
// needs no lock. Other threads reach the loop only through Post. The process has one loop
// (Loop::Default); the Asio machinery behind it stays in this library's .cc files and in
// asio_bridge.h, which only socket code includes.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  static Loop& Default();

  // Runs tasks until Stop is called; never returns on its own while the agent runs.
  void Run();
  // Runs tasks until done() is true; done is checked after every handler.
  void RunUntil(const std::function<bool()>& done);
  void Stop();

  // Thread-safe: queues fn to run on the loop thread.
  void Post(std::function<void()> fn);
  // Loop thread: resumes h on a later turn of the loop.
  void PostResume(std::coroutine_handle<> h);
  // Loop thread: resumes the task that waits with state on a later turn, in the order of the
  // calls, unless CancelWake(state) comes first because the waiting frame is being destroyed.
  // The state is linked into a queue, not copied, so a wake-up allocates nothing.
  void QueueWake(WaitAnyState* state);
  void CancelWake(WaitAnyState* state);
  // Loop thread, inside a handler of the runtime's own (the timers'): the wake-ups queued from
  // BeginWakeBatch on are run by EndWakeBatch itself, in order, together with any they lead to,
  // instead of each from a handler of its own. A posted handler makes the loop poll its sockets
  // once more before it runs; a batch that a timer starts needs no such poll. Past a bound, the
  // rest go back to posted handlers, so tasks that keep waking each other cannot hold the loop.
  void BeginWakeBatch();
  void EndWakeBatch();

  // Names of the tasks started with Spawn that have not finished yet, oldest first.
  std::vector<std::string> LiveTaskNames() const;

  // What happens to an exception that escapes a spawned task. By default it is printed to
  // standard error and the process aborts: an unexpected failure nobody handled must not pass
  // silently.
  using UnhandledHandler = std::function<void(const std::string& task_name, std::exception_ptr)>;
  void SetUnhandledExceptionHandler(UnhandledHandler handler);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend void Spawn(std::string name, Task<void> task);
  std::unique_ptr<Impl> impl_;
};

// Starts task on the default loop under the given name. It begins on a later turn of the loop
// (never inside the caller) and runs until it finishes; its frame frees itself.
void Spawn(std::string name, Task<void> task);

// Lets the other ready tasks run before this one continues.
class YieldAwaiter {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { Loop::Default().PostResume(h); }
  void await_resume() const noexcept {}
};
inline YieldAwaiter Yield() { return {}; }

namespace detail {

struct BlockState {
  bool done = false;
  std::exception_ptr error;
};

// Makes root the chain that ForEachLiveTask lists as the flow BlockOn drives; returns the one
// before (none: null).
PromiseBase* const* ExchangeBlockedOn(PromiseBase* const* root);

// The coroutine that drives BlockOn's task. While it runs, the task it awaits is listed as the
// flow BlockOn drives, which in the agent is the start-up flow: it waits for the process's life.
class DetachedTask {
 public:
  struct promise_type {
    promise_type() : previous_(ExchangeBlockedOn(&child_)) {}
    ~promise_type() { ExchangeBlockedOn(previous_); }
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;
    DetachedTask get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
    PromiseBase* child_ = nullptr;  // the task it awaits, while that runs

   private:
    PromiseBase* const* previous_;
  };
};

template <class T>
DetachedTask DriveToResult(Task<T> task, std::optional<T>* out, BlockState* state) {
  try {
    out->emplace(co_await std::move(task));
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  Loop::Default().Stop();
}

inline DetachedTask DriveToEnd(Task<void> task, BlockState* state) {
  try {
    co_await std::move(task);
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  Loop::Default().Stop();
}

// One run of the loop for the whole wait, stopped by the task's end (the Drive functions call
// Stop): Asio keeps the memory of finished operations for reuse only while a run lasts, so a
// long-lived task driven this way stays off the heap where a handler-by-handler loop would
// allocate for every operation.
inline void RunUntilDone(const BlockState& state) {
  while (!state.done) {
    Loop::Default().Run();
  }
}

}  // namespace detail

// Runs the default loop until task completes and returns its value (or rethrows its exception).
// For the start-up flow and tests only: never call it from a task running on the loop.
template <class T>
T BlockOn(Task<T> task) {
  std::optional<T> value;
  detail::BlockState state;
  detail::DriveToResult(std::move(task), &value, &state);
  detail::RunUntilDone(state);
  if (state.error) {
    std::rethrow_exception(state.error);
  }
  return std::move(*value);
}

inline void BlockOn(Task<void> task) {
  detail::BlockState state;
  detail::DriveToEnd(std::move(task), &state);
  detail::RunUntilDone(state);
  if (state.error) {
    std::rethrow_exception(state.error);
  }
}

}  // namespace qb::core::runtime
