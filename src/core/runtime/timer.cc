#include "core/runtime/timer.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

// The reactor's header needs the I/O context's declarations before it.
// clang-format off
#include <boost/asio/io_context.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
// clang-format on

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
//
// The kernel timer is waited on by an operation of Asio's reactor of our own, not by a
// descriptor's async_wait: Asio registers such a wait afresh with the kernel (an epoll_ctl call)
// every time it begins, three times a second here, where ours is queued on the descriptor without
// a system call. Asio's reactor is its internal interface; this is the only place that uses it.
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
  using Reactor = asio::detail::reactor;

  // Completes when the kernel timer expires, in the reactor's handling of the descriptor's
  // readiness, so its completion runs at once, as a wait's would. When it is queued, the reactor
  // first offers it a try without waiting, which it declines: it has nothing to read (setting the
  // timer resets its count of expiries) and must not make the system call a read would be.
  class ExpiryOp : public asio::detail::reactor_op {
   public:
    explicit ExpiryOp(TimerService* service)
        : reactor_op(boost::system::error_code(), &ExpiryOp::perform, &ExpiryOp::complete),
          service_(service) {}

    bool queuing = false;  // the reactor's try while it is queued: declined

   private:
    static status perform(asio::detail::reactor_op* base) {
      auto* op = static_cast<ExpiryOp*>(base);
      return op->queuing ? not_done : done;
    }
    // A null owner is the reactor giving up its operations at shutdown: the op is the service's
    // own, so there is nothing to free.
    static void complete(void* owner, asio::detail::scheduler_operation* base,
                         const boost::system::error_code& /*ec*/, std::size_t /*bytes*/) {
      if (owner != nullptr) {
        static_cast<ExpiryOp*>(base)->service_->expired();
      }
    }

    TimerService* service_;
  };

  TimerService()
      : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
        reactor_(asio::use_service<Reactor>(IoContext())),
        op_(this) {
    QB_CHECK(fd_ >= 0);
    // The loop polls its reactor only once something has asked it to, as Asio's own I/O objects
    // do when they are made; in a process with timers and nothing else, nothing else would.
    reactor_.init_task();
    QB_CHECK(reactor_.register_descriptor(fd_, descriptor_) == 0);
    armed_.reserve(32);
  }

  void waitForExpiry() {
    op_.queuing = true;
    reactor_.start_op(Reactor::read_op, fd_, descriptor_, &op_, /*is_continuation=*/true,
                      /*allow_speculative=*/true);
    op_.queuing = false;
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
      waitForExpiry();
    }
  }

  void expired() {
    waiting_ = false;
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
  Reactor& reactor_;
  Reactor::per_descriptor_data descriptor_ = nullptr;
  ExpiryOp op_;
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
