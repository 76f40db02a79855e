#include "core/runtime/loop.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/check.h"
#include "core/runtime/asio_bridge.h"
#include "core/runtime/hooks.h"
#include "core/runtime/wait.h"

namespace qb::core::runtime {

// A live spawned task: its name and the slot in which its driver records the Task it awaits,
// where a walk down the await chain begins.
struct LiveTask {
  std::string name;
  detail::PromiseBase* const* root = nullptr;
};

struct Loop::Impl {
  asio::io_context ctx{1};
  std::list<LiveTask> live;
  detail::PromiseBase* const* blocked_on = nullptr;  // the chain BlockOn drives, while it runs
  UnhandledHandler unhandled;
  // Queued wake-ups, oldest first. Each has one posted handler, which carries the number of its
  // wake-up: a handler whose wake-up was cancelled finds another at the head, or none, and
  // leaves it for its own handler, so wake-ups keep their place among the loop's other work.
  WaitAnyState* wake_head = nullptr;
  WaitAnyState* wake_tail = nullptr;
  uint64_t wakes_queued = 0;
  // While a batch runs (see BeginWakeBatch): the number of its first wake-up, which like every
  // later one has no posted handler; 0 outside a batch.
  uint64_t batch_first = 0;

  void postWake(uint64_t number) {
    asio::post(ctx, [this, number] {
      WaitAnyState* head = wake_head;
      if (head == nullptr || head->wake_number != number) {
        return;  // cancelled, or already run by a batch
      }
      unlinkWake(head);
      head->handle.resume();
    });
  }

  void unlinkWake(WaitAnyState* state) {
    (state->prev_wake != nullptr ? state->prev_wake->next_wake : wake_head) = state->next_wake;
    (state->next_wake != nullptr ? state->next_wake->prev_wake : wake_tail) = state->prev_wake;
    state->prev_wake = state->next_wake = nullptr;
    state->wake_queued = false;
  }
};

namespace {

void defaultUnhandled(const std::string& name, std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "unhandled failure in task %s: %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
  std::abort();
}

struct SpawnedTask {
  struct promise_type {
    SpawnedTask get_return_object() {
      return SpawnedTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
    detail::PromiseBase* child_ = nullptr;  // the task it runs, while that runs
  };
  std::coroutine_handle<promise_type> handle;
};

SpawnedTask runSpawned(Loop::Impl* impl, std::list<LiveTask>::iterator name, Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  std::string task_name = std::move(name->name);
  impl->live.erase(name);
  if (error) {
    if (impl->unhandled) {
      impl->unhandled(task_name, error);
    } else {
      defaultUnhandled(task_name, error);
    }
  }
}

}  // namespace

Loop::Loop() : impl_(std::make_unique<Impl>()) {}
Loop::~Loop() = default;

Loop& Loop::Default() {
  // Never destroyed: tasks may still be suspended on it when the process exits.
  static Loop* loop = new Loop();
  return *loop;
}

void Loop::Run() {
  auto guard = asio::make_work_guard(impl_->ctx);
  impl_->ctx.restart();
  impl_->ctx.run();
}

void Loop::RunUntil(const std::function<bool()>& done) {
  auto guard = asio::make_work_guard(impl_->ctx);
  impl_->ctx.restart();
  while (!done()) {
    if (impl_->ctx.run_one() == 0) {
      break;
    }
  }
}

void Loop::Stop() { impl_->ctx.stop(); }

void Loop::Post(std::function<void()> fn) { asio::post(impl_->ctx, std::move(fn)); }

void Loop::PostResume(std::coroutine_handle<> h) {
  asio::post(impl_->ctx, [h] { h.resume(); });
}

void Loop::QueueWake(WaitAnyState* state) {
  Impl& impl = *impl_;
  state->prev_wake = impl.wake_tail;
  state->next_wake = nullptr;
  (impl.wake_tail != nullptr ? impl.wake_tail->next_wake : impl.wake_head) = state;
  impl.wake_tail = state;
  state->wake_queued = true;
  state->wake_number = ++impl.wakes_queued;
  if (impl.batch_first == 0) {
    impl.postWake(state->wake_number);
  }
}

void Loop::BeginWakeBatch() {
  QB_CHECK(impl_->batch_first == 0);
  impl_->batch_first = impl_->wakes_queued + 1;
}

void Loop::EndWakeBatch() {
  Impl& impl = *impl_;
  // Enough for every task of the agent to run once; a chain longer than this is tasks passing
  // work back and forth, which must share the loop with its sockets.
  constexpr int kBatchLimit = 64;
  for (int i = 0; i < kBatchLimit && impl.wake_head != nullptr; ++i) {
    WaitAnyState* head = impl.wake_head;
    impl.unlinkWake(head);
    head->handle.resume();
  }
  // Wake-ups queued before the batch keep the handlers they have; the batch's own get theirs.
  for (WaitAnyState* w = impl.wake_head; w != nullptr; w = w->next_wake) {
    if (w->wake_number >= impl.batch_first) {
      impl.postWake(w->wake_number);
    }
  }
  impl.batch_first = 0;
}

void Loop::CancelWake(WaitAnyState* state) {
  if (state->wake_queued) {
    impl_->unlinkWake(state);
  }
}

std::vector<std::string> Loop::LiveTaskNames() const {
  std::vector<std::string> names;
  for (const LiveTask& t : impl_->live) {
    names.push_back(t.name);
  }
  return names;
}

void Loop::SetUnhandledExceptionHandler(UnhandledHandler handler) {
  impl_->unhandled = std::move(handler);
}

void Spawn(std::string name, Task<void> task) {
  Loop& loop = Loop::Default();
  Loop::Impl* impl = loop.impl_.get();
  impl->live.push_back(LiveTask{std::move(name)});
  SpawnedTask spawned = runSpawned(impl, std::prev(impl->live.end()), std::move(task));
  impl->live.back().root = &spawned.handle.promise().child_;
  loop.PostResume(spawned.handle);
}

namespace detail {

PromiseBase* const* ExchangeBlockedOn(PromiseBase* const* root) {
  return std::exchange(Loop::Default().impl().blocked_on, root);
}

}  // namespace detail

void ForEachLiveTask(
    const std::function<void(std::string_view name, const detail::PromiseBase* innermost)>& fn) {
  auto innermost = [](detail::PromiseBase* const* root) {
    const detail::PromiseBase* p = root != nullptr ? *root : nullptr;
    while (p != nullptr && p->Child() != nullptr) {
      p = p->Child();
    }
    return p;
  };
  Loop::Impl& impl = Loop::Default().impl();
  if (impl.blocked_on != nullptr) {
    fn("main", innermost(impl.blocked_on));
  }
  for (const LiveTask& t : impl.live) {
    fn(t.name, innermost(t.root));
  }
}

asio::io_context& IoContext() { return Loop::Default().impl().ctx; }

}  // namespace qb::core::runtime
