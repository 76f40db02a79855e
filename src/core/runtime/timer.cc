#include "core/runtime/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>

#include "core/runtime/asio_bridge.h"

namespace qb::core::runtime {

// Shared with the pending Asio handlers, which may run after the Timer is gone (destroying an
// Asio timer completes its wait with operation_aborted on a later turn).
struct Timer::State {
  explicit State(Timer* t) : owner(t), steady(IoContext()), wall(IoContext()) {}
  Timer* owner;
  asio::steady_timer steady;
  asio::system_timer wall;
  uint64_t generation = 0;
  bool armed = false;
  bool fired = false;
};

namespace {

template <class AsioTimer>
void arm(const std::shared_ptr<Timer::State>& state, AsioTimer& timer) {
  uint64_t generation = ++state->generation;
  state->armed = true;
  state->fired = false;
  timer.async_wait([state, generation](const boost::system::error_code& ec) {
    if (ec || state->owner == nullptr || state->generation != generation) {
      return;
    }
    state->fired = true;
    state->owner->FireForRuntime();
  });
}

}  // namespace

Timer::Timer() : state_(std::make_shared<State>(this)) {}

// NOLINTNEXTLINE(bugprone-exception-escape): a timer cancel throws only on a broken invariant
Timer::~Timer() {
  state_->owner = nullptr;
  state_->steady.cancel();
  state_->wall.cancel();
}

void Timer::ExpiresAfter(std::chrono::nanoseconds d) {
  state_->wall.cancel();
  state_->steady.expires_after(d);
  arm(state_, state_->steady);
}

void Timer::ExpiresAt(std::chrono::system_clock::time_point t) {
  state_->steady.cancel();
  state_->wall.expires_at(t);
  arm(state_, state_->wall);
}

void Timer::Cancel() {
  ++state_->generation;
  state_->armed = false;
  state_->fired = false;
  state_->steady.cancel();
  state_->wall.cancel();
}

bool Timer::Ready() const { return state_->fired; }
bool Timer::Armed() const { return state_->armed && !state_->fired; }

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
