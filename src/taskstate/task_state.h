#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"
#include "taskstate/status.h"

// The registry the agent's tasks report their states into, and each task's handle on its own
// entry. The check-in copies the registry; the values it copies are in status.h.

namespace qb::taskstate {

// A task's handle on its own entry in the task-state registry. Reports are ordered and stamped;
// once the task has reported its exit, any further report is a programming error and raises
// Panic("checkin <word> for exited <name>") without touching the registry. Loop thread only.
class State {
 public:
  using Callback = std::function<void(std::string_view stored_word)>;

  virtual ~State() = default;

  // "OK" when ok, else "Error" with no message.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view message) = 0;
  // Reports the end of the task; the registry maps it to "ExitedOK", "ExitedWarn" or "Exited".
  // Tasks normally leave this to an ExitGuard, which also covers the unwinding paths.
  virtual void Exit() = 0;
  // The word stored for the task's name now (which may be "Timeout").
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Installs the one callback (replacing any earlier one) that receives the stored word after
  // each report and at a time-out. It must not report on the same state.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};

// The process-wide map from task name to that task's last reported state, which every task
// writes and the check-in copies. Entries are made on the first write for a name and never
// removed. Every task that touches it runs on the loop thread, so it has no lock.
// The clock is a parameter so that tests can fix the stamps.
class Registry {
 public:
  using Clock = std::function<core::ts::Ts()>;

  explicit Registry(Clock now = &core::ts::Ts::Now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Writes the whole record for name, stamped now, and returns the word stored: "Exited" is
  // stored as "ExitedOK" after nothing, "OK", "Started" or "ExitedOK", as "ExitedWarn" after
  // "Warn" or "ExitedWarn", and as "Exited" after anything else.
  std::string Update(std::string_view name, std::string_view status, std::string_view event);
  // The stored word, or empty text when the name has no entry.
  std::string getState(std::string_view name) const;
  std::optional<AgentTaskStatus> Find(std::string_view name) const;
  // Every record, in name order.
  std::vector<AgentTaskStatus> Statuses() const;

  // Records "Started" for name and returns its State. With a positive timeout a watcher task
  // writes "Timeout" once per silent spell of at least timeout and logs a warning at most once a
  // minute while the silence lasts; any report re-arms it. The registry must outlive the state.
  std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);
  std::shared_ptr<State> Start(std::string name) {
    return StartWithTimeout(std::move(name), std::chrono::nanoseconds::zero());
  }

  std::chrono::nanoseconds WarnInterval() const { return warn_interval_; }
  void SetWarnIntervalForTest(std::chrono::nanoseconds d) { warn_interval_ = d; }

 private:
  Clock now_;
  std::map<std::string, AgentTaskStatus, std::less<>> records_;
  std::chrono::nanoseconds warn_interval_ = std::chrono::minutes(1);
};

// The agent's registry; never destroyed, since tasks may report until the process ends.
Registry& DefaultRegistry();

// The operations on the agent's registry.
std::string Update(std::string_view name, std::string_view status, std::string_view event);
std::string getState(std::string_view name);
std::shared_ptr<State> StartWithTimeout(std::string name, std::chrono::nanoseconds timeout);
std::shared_ptr<State> Start(std::string name);

// Calls Exit on its state on every way out of the scope that holds it. When the scope is left
// by an exception (an unexpected failure), it reports "Error" and then "Exited" and lets the
// exception go on; a second failure from those reports (the state had already exited) is
// swallowed then, because throwing during unwinding would end the process. On a normal way out
// an Exit on an already exited state raises as usual.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state);
  ~ExitGuard() noexcept(false);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
  int exceptions_at_entry_;
};

}  // namespace qb::taskstate
