#pragma once

#include <chrono>
#include <memory>

#include "core/runtime/task.h"
#include "core/runtime/wait.h"

namespace qb::core::runtime {

// A one-shot timer on the loop that can be waited on alone or in a select. Set it with
// ExpiresAfter (a duration, steady clock) or ExpiresAt (a wall-clock instant, for alignment to
// whole seconds and minutes); it is ready from the moment it fires until it is set again or
// cancelled. Loop thread only.
class Timer : public Waitable {
 public:
  Timer();
  ~Timer() override;  // NOLINT(bugprone-exception-escape): see timer.cc

  void ExpiresAfter(std::chrono::nanoseconds d);
  void ExpiresAt(std::chrono::system_clock::time_point t);
  // Disarms the timer; it is then not ready until set again.
  void Cancel();

  bool Ready() const override;
  bool CountsAsBlocking() const override { return false; }
  bool Armed() const;
  Task<void> Wait() { return WaitReady(*this); }

  struct State;
  // Called by the timer's own completion handler.
  void FireForRuntime();

 private:
  std::shared_ptr<State> state_;
};

Task<void> SleepFor(std::chrono::nanoseconds d);
Task<void> SleepUntil(std::chrono::system_clock::time_point t);

// A one-shot flag that tasks can wait for: a finish signal or a cancellation token. Once set it
// stays set. Loop thread only.
class Event : public Waitable {
 public:
  void Set() {
    if (!set_) {
      set_ = true;
      NotifyWaiters();
    }
  }
  bool IsSet() const { return set_; }
  bool Ready() const override { return set_; }
  Task<void> Wait() { return WaitReady(*this); }

 private:
  bool set_ = false;
};

}  // namespace qb::core::runtime
