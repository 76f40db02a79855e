#include "core/polytick/polytick.h"

#include <bit>

#include "core/base/panic.h"
#include "core/runtime/loop.h"

namespace qb::core::polytick {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

runtime::Task<std::optional<TickTime>> TickQueue::Recv() {
  for (;;) {
    if (std::optional<TickTime> t = TryRecv()) {
      co_return t;
    }
    if (closed_) {
      co_return std::nullopt;
    }
    co_await runtime::WaitReady(readable_);
  }
}

void Subscriber::MovingAverage::addSample(bool delivered) {
  val = (val << 1) | (delivered ? 1U : 0U);
  if (samples < 31) {
    ++samples;
  }
}

int64_t Subscriber::MovingAverage::percentSuccess() const {
  return static_cast<int64_t>(std::popcount(val)) * 100 / 32;
}

Subscriber::Subscriber(Passkey, std::weak_ptr<Ticker> owner, std::string name, int64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

TickQueue& Subscriber::C() {
  started_ = true;
  return ch_;
}

void Subscriber::Nuke() { closeQueue(); }

void Subscriber::NukeOnDroppedRate(int64_t rate) {
  if (rate < 1 || rate > 99) {
    min_success_pct_ = 0;
  } else {
    min_success_pct_ = 100 - rate;
  }
  success_pct_ = {};
  last_tick_lost_ = false;
}

void Subscriber::SetPeriod(int64_t period, int64_t phase) {
  bool changed = true;
  if (period < 1) {
    period_ = 0;
    ticks_to_skip_ = -1;
  } else {
    changed = period != period_;
    period_ = period;
    ticks_to_skip_ = (phase >= 0 && phase < period) ? period - phase - 1 : 0;
  }
  // A tick collected after the change would look like one of the new rhythm; it stands for the
  // base tick it was delivered on, so it is taken back and that base tick counts as skipped.
  if (changed && started_ && !ch_.Closed() && ch_.TryRecv() && ticks_to_skip_ > 0) {
    --ticks_to_skip_;
  }
}

void Subscriber::Unsubscribe() {
  std::shared_ptr<Ticker> owner = owner_.lock();
  if (owner) {
    owner->unsubscribe(*this);
  } else {
    unsubscribed_ = true;
    closeQueue();
  }
}

void Subscriber::closeQueue() {
  if (!ch_.Closed()) {
    ch_.close();
  }
}

// Runs for every base tick, for every subscriber in the table: no allocation, no waiting.
void Subscriber::deliver(Ticker& owner, TickTime t) {
  if (!started_ || ch_.Closed()) {
    return;
  }
  // A paused subscriber's negative count only moves further from zero.
  if (ticks_to_skip_ != 0) {
    --ticks_to_skip_;
    return;
  }
  ticks_to_skip_ = period_ - 1;
  if (ch_.TryRecv()) {
    ++dropped_;
    ++owner.dropped_;
    if (min_success_pct_ > 0 && !last_tick_lost_) {
      last_tick_lost_ = true;
      bool history_full = success_pct_.samples == 31;
      success_pct_.addSample(false);
      if (history_full && success_pct_.percentSuccess() < min_success_pct_) {
        nuked_by_lost_ticks_ = true;
        closeQueue();
        return;
      }
    }
  } else if (min_success_pct_ > 0) {
    last_tick_lost_ = false;
    success_pct_.addSample(true);
  }
  ch_.put(t);
}

Ticker::Ticker(Passkey, nanoseconds period) : period_(period) {}

Ticker::~Ticker() {
  // Only reached once the loop has ended; subscribers still held elsewhere must not wait on a
  // queue that nothing will ever fill or close.
  closeAllQueues();
}

std::shared_ptr<Ticker> Ticker::New(nanoseconds period, nanoseconds phase) {
  if (period <= nanoseconds::zero()) {
    throw Panic("polytick: non-positive period");
  }
  auto ticker = std::make_shared<Ticker>(Passkey{}, period);
  runtime::Spawn("ticker", run(ticker, phase));
  return ticker;
}

runtime::Task<void> Ticker::run(std::shared_ptr<Ticker> self, nanoseconds phase) {
  const nanoseconds period = self->period_;
  if (phase >= nanoseconds::zero()) {
    int64_t now_ns =
        std::chrono::duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    nanoseconds c(now_ns % period.count());
    nanoseconds wait = c == phase  ? nanoseconds::zero()
                       : c < phase ? phase - c
                                   : period + phase - c;
    if (wait > nanoseconds::zero()) {
      // Also woken by Stop, so that an early stop closes the queues now rather than at the
      // aligned instant; no tick would be delivered either way.
      runtime::Timer align;
      align.ExpiresAfter(wait);
      self->next_due_ = steady_clock::now() + wait;
      co_await runtime::WaitAny(&align, &self->stop_);
    }
  }
  if (self->stop_.IsSet()) {
    self->next_due_.reset();
    self->closeAllQueues();
    co_return;
  }

  runtime::Timer base;
  steady_clock::time_point deadline = steady_clock::now() + period;
  base.ExpiresAfter(period);
  self->base_ = &base;
  self->next_due_ = deadline;
  struct OnExit {
    Ticker* ticker;
    ~OnExit() {
      ticker->base_ = nullptr;
      ticker->next_due_.reset();
      ticker->closeAllQueues();
    }
  } on_exit{self.get()};

  bool immediate = phase >= nanoseconds::zero();
  for (;;) {
    if (self->stop_.IsSet()) {
      break;
    }
    if (immediate) {
      immediate = false;
      self->deliver(system_clock::now());
      continue;
    }
    co_await runtime::WaitAny(&self->stop_, &base);
    if (self->stop_.IsSet()) {
      break;
    }
    if (!base.Ready()) {
      continue;
    }
    TickTime stamp = system_clock::now();
    // Deadlines stay on the grid of the first one, so the phase holds for months; base ticks
    // missed while the loop was held up are skipped rather than delivered late in a burst.
    steady_clock::time_point now = steady_clock::now();
    deadline += period;
    if (deadline <= now) {
      deadline += ((now - deadline) / period + 1) * period;
    }
    base.ExpiresAfter(deadline - now);
    self->next_due_ = deadline;
    self->deliver(stamp);
  }
}

runtime::Task<void> Ticker::watchContext(std::shared_ptr<Ticker> self,
                                         std::shared_ptr<runtime::Event> ctx) {
  co_await runtime::WaitAny(ctx.get(), &self->stop_);
  if (ctx->IsSet()) {
    self->Stop();
  }
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::map<std::string, int64_t> out;
  for (const auto& [name, sub] : subscribers_) {
    out.emplace(name, sub->dropped_);
  }
  out["ticker"] = dropped_;
  return out;
}

std::shared_ptr<Subscriber> Ticker::DrySubscribe(std::string name) {
  return subscribe(std::move(name), true);
}

std::shared_ptr<Subscriber> Ticker::Subscribe(std::string name) {
  return subscribe(std::move(name), false);
}

bool Ticker::IsSubscribed(std::string_view name) const {
  return subscribers_.find(name) != subscribers_.end();
}

void Ticker::Stop() {
  if (stop_.IsSet()) {
    return;
  }
  stop_.Set();
  if (base_ != nullptr) {
    base_->Cancel();
    base_ = nullptr;
  }
  finishIfDone();
}

std::shared_ptr<Ticker> Ticker::WithContext(std::shared_ptr<runtime::Event> ctx) {
  std::shared_ptr<Ticker> self = shared_from_this();
  runtime::Spawn("ticker context", watchContext(self, std::move(ctx)));
  return self;
}

std::shared_ptr<Subscriber> Ticker::subscribe(std::string name, bool dry) {
  int64_t dropped = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    dropped = old.dropped_;
    if (!old.ch_.Closed()) {
      old.closeQueue();
      old.unsubscribed_ = true;
    }
  }
  auto sub = std::make_shared<Subscriber>(Subscriber::Passkey{}, weak_from_this(), name, dropped);
  if (dry || stop_.IsSet()) {
    sub->closeQueue();
  }
  subscribers_.insert_or_assign(std::move(name), sub);
  return sub;
}

void Ticker::unsubscribe(Subscriber& s) {
  // Only its own entry: a subscriber displaced after its queue was closed is not marked as
  // gone, and must not take its successor out of the table when it leaves.
  if (!s.unsubscribed_) {
    s.unsubscribed_ = true;
    auto it = subscribers_.find(s.name_);
    if (it != subscribers_.end() && it->second.get() == &s) {
      subscribers_.erase(it);
    }
  }
  s.closeQueue();
  finishIfDone();
}

void Ticker::deliver(TickTime t) {
  for (auto& entry : subscribers_) {
    entry.second->deliver(*this, t);
  }
  delivered_.notify();
}

void Ticker::closeAllQueues() {
  for (auto& entry : subscribers_) {
    entry.second->closeQueue();
  }
}

void Ticker::finishIfDone() {
  if (stop_.IsSet() && !finish_.IsSet() && subscribers_.empty()) {
    finish_.Set();
  }
}

}  // namespace qb::core::polytick
