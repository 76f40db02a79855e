#include "core/runtime/timer.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/check.h"
#include "core/runtime/asio_bridge.h"

namespace qb::core::runtime {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t nowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct Timer::State {
  explicit State(Timer* t) : owner(t) {}
  Timer* owner;
  bool wall = false;     // the deadline is on the wall clock, else on the monotonic one
  int64_t deadline = 0;  // nanoseconds on its clock
  bool armed = false;
  bool fired = false;
  size_t slot = 0;  // its place among the armed timers, while armed
};

namespace {

// Every timer of the process, on one kernel timer. Asio's own timers reprogram the kernel timer
// whenever the earliest deadline changes and again after each expiry, and each completion is a
// handler of its own whose wake-ups are posted behind a poll of the sockets; the agent, which
// wakes a few times a second for its whole-second tick and its paced sends, paid more for that
// than for its work. Here the kernel timer is set at most once per expiry, and the tasks a
// firing wakes run in the same handler.
//
// Wall-clock deadlines are kept on the wall clock and checked against it at each expiry, and the
// kernel timer is set with relative times, as Asio does: a clock step moves a wall deadline, and
// a clock a test fakes inside the process is honoured.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may outlive static destruction in a process that exits with tasks
    // still waiting.
    static auto* service = new TimerService();
    return *service;
  }

  void Arm(Timer::State* s, bool wall, int64_t deadline) {
    Disarm(s);
    s->wall = wall;
    s->deadline = deadline;
    s->armed = true;
    s->fired = false;
    s->slot = armed_.size();
    armed_.push_back(s);
    if (!in_expiry_) {
      int64_t mono = monoDeadline(*s, nowNs(CLOCK_MONOTONIC), wall ? nowNs(CLOCK_REALTIME) : 0);
      if (mono < programmed_) {
        program(mono);
      }
    }
  }

  // An earlier setting of the kernel timer is left as it is: at worst it expires once for
  // nothing, which costs less than setting it again on every cancellation.
  void Disarm(Timer::State* s) {
    if (!s->armed) {
      return;
    }
    Timer::State* last = armed_.back();
    armed_[s->slot] = last;
    last->slot = s->slot;
    armed_.pop_back();
    s->armed = false;
  }

 private:
  TimerService()
      : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), descriptor_(IoContext()) {
    QB_CHECK(fd_ >= 0);
    descriptor_.assign(fd_);
    armed_.reserve(32);
  }

  // On the monotonic clock; a wall deadline as far from now as it is on the wall clock.
  static int64_t monoDeadline(const Timer::State& s, int64_t mono_now, int64_t wall_now) {
    return s.wall ? mono_now + (s.deadline - wall_now) : s.deadline;
  }

  void program(int64_t mono_deadline) {
    programmed_ = mono_deadline;
    int64_t wait = std::max<int64_t>(mono_deadline - nowNs(CLOCK_MONOTONIC), 1);
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
    setting.it_value.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    QB_CHECK(timerfd_settime(fd_, 0, &setting, nullptr) == 0);
    if (!waiting_) {
      waiting_ = true;
      descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                             [this](const boost::system::error_code& ec) { expired(ec); });
    }
  }

  void expired(const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec) {
      return;
    }
    programmed_ = kNever;
    // The timer is only ever set again through program(), which resets its count of expiries:
    // nothing needs reading, and each expiry wakes the loop once.
    int64_t mono_now = nowNs(CLOCK_MONOTONIC);
    int64_t wall_now = nowNs(CLOCK_REALTIME);
    due_.clear();
    for (size_t i = 0; i < armed_.size();) {
      Timer::State* s = armed_[i];
      if (s->deadline <= (s->wall ? wall_now : mono_now)) {
        Disarm(s);  // moves the last one into slot i
        due_.push_back(s);
      } else {
        ++i;
      }
    }
    // In the order of their deadlines, as separate timers would have fired.
    std::sort(due_.begin(), due_.end(), [&](const Timer::State* a, const Timer::State* b) {
      return monoDeadline(*a, mono_now, wall_now) < monoDeadline(*b, mono_now, wall_now);
    });
    in_expiry_ = true;
    Loop& loop = Loop::Default();
    loop.BeginWakeBatch();
    for (Timer::State* s : due_) {
      s->fired = true;
      s->owner->FireForRuntime();
    }
    due_.clear();
    loop.EndWakeBatch();
    in_expiry_ = false;
    // One setting for whatever the woken tasks armed, and for what was not due yet.
    if (!armed_.empty()) {
      mono_now = nowNs(CLOCK_MONOTONIC);
      wall_now = nowNs(CLOCK_REALTIME);
      int64_t earliest = kNever;
      for (const Timer::State* s : armed_) {
        earliest = std::min(earliest, monoDeadline(*s, mono_now, wall_now));
      }
      program(earliest);
    }
  }

  int fd_;
  asio::posix::stream_descriptor descriptor_;
  std::vector<Timer::State*> armed_;
  std::vector<Timer::State*> due_;
  int64_t programmed_ = kNever;  // the monotonic instant the kernel timer is set for
  bool waiting_ = false;
  bool in_expiry_ = false;
};

int64_t sinceEpochNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Timer::Timer() : state_(std::make_shared<State>(this)) {}

// NOLINTNEXTLINE(bugprone-exception-escape): disarming only unlinks
Timer::~Timer() { TimerService::Get().Disarm(state_.get()); }

void Timer::ExpiresAfter(std::chrono::nanoseconds d) {
  TimerService::Get().Arm(state_.get(), false, nowNs(CLOCK_MONOTONIC) + d.count());
}

void Timer::ExpiresAt(std::chrono::system_clock::time_point t) {
  TimerService::Get().Arm(state_.get(), true, sinceEpochNs(t));
}

void Timer::Cancel() {
  TimerService::Get().Disarm(state_.get());
  state_->fired = false;
}

bool Timer::Ready() const { return state_->fired; }
bool Timer::Armed() const { return state_->armed; }

void Timer::FireForRuntime() { NotifyWaiters(); }

Task<void> SleepFor(std::chrono::nanoseconds d) {
  Timer t;
  t.ExpiresAfter(d);
  co_await t.Wait();
}

Task<void> SleepUntil(std::chrono::system_clock::time_point t) {
  Timer timer;
  timer.ExpiresAt(t);
  co_await timer.Wait();
}

}  // namespace qb::core::runtime
