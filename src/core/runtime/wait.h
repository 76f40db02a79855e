#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/runtime/task.h"

namespace qb::core::runtime {

class Waitable;

// One registration of a waiting task on one Waitable. Owned by the awaiter that waits; the
// Waitable only links it into its list while the wait lasts.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waitable* target = nullptr;
  struct WaitAnyState* owner = nullptr;
};

// Something a task can wait to become ready without taking anything from it: a queue that can be
// received from or sent to, a timer that fired, an event that was set. Readiness waits consume
// nothing, so a select over several of them can never lose a value; the task that wakes takes
// what it wants with the non-blocking operations. Loop thread only.
class Waitable {
 public:
  Waitable() = default;
  virtual ~Waitable();
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // True when a wait on it would complete now.
  virtual bool Ready() const = 0;
  // Whether waiting for it is time spent blocked, as the block profile counts it: a queue or an
  // event is; a timer alone is a pause the task chose.
  virtual bool CountsAsBlocking() const { return true; }

  void AddWaiter(WaitNode* node);
  void RemoveWaiter(WaitNode* node);
  bool HasWaiters() const { return head_ != nullptr; }

 protected:
  // Wakes every task waiting on it; each checks again what is ready when it runs.
  void NotifyWaiters();
  // Called when the number of waiters changed; a rendezvous queue uses it.
  virtual void WaitersChanged() {}

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

struct WaitAnyState {
  std::coroutine_handle<> handle;
  bool woken = false;
  // While a wake-up is queued on the loop: its place in the loop's queue of wake-ups, so that a
  // waiter whose frame goes away first can take it back (see Loop::QueueWake).
  WaitAnyState* prev_wake = nullptr;
  WaitAnyState* next_wake = nullptr;
  uint64_t wake_number = 0;
  bool wake_queued = false;
};

// The few things one select waits on, held inline so that a wait never touches the heap.
class WaitTargets {
 public:
  static constexpr size_t kMax = 8;

  WaitTargets() = default;
  template <class... W>
  explicit WaitTargets(W*... targets) : items_{targets...}, size_(sizeof...(W)) {
    static_assert(sizeof...(W) <= kMax, "too many targets for one wait");
  }
  // Adds one more; more than kMax is a programming error and ends the process.
  void Add(Waitable* target);

  size_t size() const { return size_; }
  Waitable* operator[](size_t i) const { return items_[i]; }

 private:
  std::array<Waitable*, kMax> items_{};
  size_t size_ = 0;
};

// Awaits until at least one of the waitables may be ready. It may wake spuriously (another task
// took the value first); callers loop, which WaitAny does for them.
class ReadinessAwaiter {
 public:
  explicit ReadinessAwaiter(const WaitTargets& targets) : targets_(targets) {}
  ReadinessAwaiter(const ReadinessAwaiter&) = delete;
  ReadinessAwaiter& operator=(const ReadinessAwaiter&) = delete;
  ~ReadinessAwaiter();

  bool await_ready() const;
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    if constexpr (std::is_base_of_v<detail::PromiseBase, P>) {
      waiting_ = &h.promise();
    }
    suspend(h);
  }
  void await_resume();

 private:
  void suspend(std::coroutine_handle<> h);
  void unregister();
  WaitTargets targets_;
  std::array<WaitNode, WaitTargets::kMax> nodes_{};
  WaitAnyState state_;
  // For the block profile: the waiting task and when its wait began (0 while nobody listens).
  const detail::PromiseBase* waiting_ = nullptr;
  int64_t wait_start_ns_ = 0;
};

// Waits until one of the targets is ready and returns the index of the first ready one. Nothing is
// taken: check every target the caller cares about afterwards, so that none is starved.
// g++ 12 cannot take a braced list inside a co_await, hence the pointer-pack form:
//   co_await WaitAny(&queue.Readable(), &timer);
Task<size_t> WaitAny(WaitTargets targets);
template <class... W>
Task<size_t> WaitAny(W*... targets) {
  return WaitAny(WaitTargets(targets...));
}
// Waits until the target is ready.
Task<void> WaitReady(Waitable& target);

}  // namespace qb::core::runtime
