#include "taskstate/task_state.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "log/log.h"

namespace qb::taskstate {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

std::string_view exitedWord(std::string_view stored) {
  if (stored.empty() || stored == kOK || stored == kStarted || stored == kExitedOK) {
    return kExitedOK;
  }
  if (stored == kWarn || stored == kExitedWarn) {
    return kExitedWarn;
  }
  return kExited;
}

// The State behind StartWithTimeout. The watcher task shares it, so it lives until both the
// task that reports and the watcher are done with it.
class checkinState final  // NOLINT(readability-identifier-naming): the name the system gives it
    : public State,
      public std::enable_shared_from_this<checkinState> {
 public:
  checkinState(Registry& registry, std::string name)
      : registry_(registry), name_(std::move(name)) {}

  void CondOk(bool ok) override { report(ok ? kOK : kError, ""); }
  void Error(std::string_view message) override { report(kError, message); }
  void Exit() override { report(kExited, ""); }
  std::string Get() const override { return registry_.getState(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { report(kOK, ""); }
  void Subscribe(Callback cb) override { cb_ = std::move(cb); }
  void Unfinished(std::string_view message) override { report(kUnfinished, message); }
  void Warn(std::string_view message) override { report(kWarn, message); }

  void startWatcher(nanoseconds timeout) {
    last_ts_ = steady_clock::now();
    core::runtime::Spawn("checkin timeout " + name_, watchTimeout(shared_from_this(), timeout));
  }

 private:
  void report(std::string_view status, std::string_view event) {
    if (exited_) {
      throw Panic("checkin " + std::string(status) + " for exited " + name_);
    }
    std::string stored = registry_.Update(name_, status, event);
    ++reports_;
    if (last_ts_) {
      last_ts_ = steady_clock::now();
    }
    if (status == kExited) {
      exited_ = true;
      exit_.Set();
    }
    if (cb_) {
      cb_(stored);
    }
  }

  static core::runtime::Task<void> watchTimeout(std::shared_ptr<checkinState> self,
                                                nanoseconds timeout) {
    nanoseconds sleep = timeout;
    // The report count when "Timeout" was last written. A report that lands just after a check
    // is not always seen as a drop of the elapsed time below the time-out (the next wake-up may
    // come a little more than a time-out later), so a new silent spell is told by the count.
    std::optional<uint64_t> timed_out_at;
    std::optional<steady_clock::time_point> last_warning;
    core::runtime::Timer timer;
    while (!self->exited_) {
      timer.ExpiresAfter(sleep);
      // The exit wakes the watcher too, so that it ends with the task instead of a period later.
      co_await core::runtime::WaitAny(&timer, &self->exit_);
      if (self->exited_) {
        break;
      }
      steady_clock::time_point now = steady_clock::now();
      nanoseconds elapsed = now - *self->last_ts_;
      if (elapsed < timeout) {
        sleep = timeout - elapsed;
        timed_out_at.reset();
        continue;
      }
      if (timed_out_at != self->reports_) {
        std::string stored = self->registry_.Update(self->name_, kTimeout, "");
        if (self->cb_) {
          self->cb_(stored);
        }
      }
      if (!last_warning || now - *last_warning >= self->registry_.WarnInterval()) {
        log::Warnf("checkin timeout for %s", self->name_);
        last_warning = now;
      }
      sleep = timeout;
      timed_out_at = self->reports_;
    }
  }

  Registry& registry_;
  const std::string name_;
  // Set only for a state with a time-out: when it last reported.
  std::optional<steady_clock::time_point> last_ts_;
  Callback cb_;
  uint64_t reports_ = 0;
  bool exited_ = false;
  core::runtime::Event exit_;
};

}  // namespace

Registry::Registry(Clock now) : now_(std::move(now)) {}

std::string Registry::Update(std::string_view name, std::string_view status,
                             std::string_view event) {
  auto it = records_.find(name);
  if (status == kExited) {
    status = exitedWord(it == records_.end() ? std::string_view() : it->second.Status);
  }
  if (it == records_.end()) {
    it = records_.emplace_hint(it, std::string(name), AgentTaskStatus{});
    it->second.Name = name;
  }
  AgentTaskStatus& rec = it->second;
  rec.Status = status;
  rec.Event = event;
  rec.Ts = now_();
  return rec.Status;
}

std::string Registry::getState(std::string_view name) const {
  auto it = records_.find(name);
  return it == records_.end() ? std::string() : it->second.Status;
}

std::optional<AgentTaskStatus> Registry::Find(std::string_view name) const {
  auto it = records_.find(name);
  if (it == records_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<AgentTaskStatus> Registry::Statuses() const {
  std::vector<AgentTaskStatus> out;
  out.reserve(records_.size());
  for (const auto& entry : records_) {
    out.push_back(entry.second);
  }
  return out;
}

std::shared_ptr<State> Registry::StartWithTimeout(std::string name, nanoseconds timeout) {
  log::Debugf("checkin start for %s", name);
  auto state = std::make_shared<checkinState>(*this, std::move(name));
  Update(state->Name(), kStarted, "");
  if (timeout > nanoseconds::zero()) {
    state->startWatcher(timeout);
  }
  return state;
}

Registry& DefaultRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return DefaultRegistry().Update(name, status, event);
}

std::string getState(std::string_view name) { return DefaultRegistry().getState(name); }

std::shared_ptr<State> StartWithTimeout(std::string name, nanoseconds timeout) {
  return DefaultRegistry().StartWithTimeout(std::move(name), timeout);
}

std::shared_ptr<State> Start(std::string name) { return DefaultRegistry().Start(std::move(name)); }

ExitGuard::ExitGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), exceptions_at_entry_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() noexcept(false) {
  if (std::uncaught_exceptions() <= exceptions_at_entry_) {
    state_->Exit();
    return;
  }
  // The failure's own text is not reachable from a destructor; the record ends as "Exited"
  // with an empty event either way.
  try {
    state_->Error("");
    state_->Exit();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one to report
  }
}

}  // namespace qb::taskstate
