#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/task.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"

namespace qb::core::polytick {

using TickTime = std::chrono::system_clock::time_point;

class Ticker;

// A subscriber's tick queue: one slot holding the newest tick that has not been collected. The
// ticker puts and takes without waiting; the subscriber receives like from a Chan (Recv,
// TryRecv, Readable for selects) and learns of the end (stop, nuke, displacement, unsubscribe)
// by finding it closed and empty. Unlike Chan, it never allocates. Loop thread only.
class TickQueue {
 public:
  TickQueue() : readable_(*this) {}
  TickQueue(const TickQueue&) = delete;
  TickQueue& operator=(const TickQueue&) = delete;

  std::optional<TickTime> TryRecv() { return std::exchange(slot_, std::nullopt); }
  // The waiting tick; std::nullopt once the queue is closed and empty.
  runtime::Task<std::optional<TickTime>> Recv();
  // Ready when a tick is waiting or the queue is closed.
  runtime::Waitable& Readable() { return readable_; }
  bool Closed() const { return closed_; }

 private:
  friend class Ticker;
  friend class Subscriber;

  // The ticker's side: a put into a full slot is dropped, as is a put after close.
  void put(TickTime t) {
    if (closed_ || slot_) {
      return;
    }
    slot_ = t;
    readable_.notify();
  }
  void close() {
    closed_ = true;
    readable_.notify();
  }

  class ReadableSide : public runtime::Waitable {
   public:
    explicit ReadableSide(const TickQueue& q) : queue_(q) {}
    bool Ready() const override { return queue_.slot_.has_value() || queue_.closed_; }
    void notify() { NotifyWaiters(); }

   private:
    const TickQueue& queue_;
  };

  std::optional<TickTime> slot_;
  bool closed_ = false;
  ReadableSide readable_;
};

// One named subscription of a Ticker: ticks every period-th base tick at a phase, into its own
// one-slot queue. Made by Ticker::Subscribe; the ticker's table and the caller share it. All
// operations are for the loop thread. Periods and phases here are counted in base ticks.
class Subscriber {
  struct Passkey {};

 public:
  Subscriber(Passkey, std::weak_ptr<Ticker> owner, std::string name, int64_t dropped);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscriber started: ticks are delivered from the next base tick on.
  TickQueue& C();
  const std::string& Name() const { return name_; }
  // Closes the queue; the table entry stays until Unsubscribe.
  void Nuke();
  // Closes the queue once the share of lost ticks among the last 32 delivery events exceeds
  // rate percent (1..99); any other rate switches the rule off. Nothing is judged before 32
  // events, and a run of drops counts as one lost event.
  void NukeOnDroppedRate(int64_t rate);
  bool NukedByDroppedRate() const { return nuked_by_lost_ticks_; }
  // Delivers on every period-th base tick, the next one on the (period - phase)-th from now (the
  // next when the phase is outside [0, period)). A period below 1 pauses the subscriber. A tick
  // waiting when the period changes is taken away.
  void SetPeriod(int64_t period, int64_t phase);
  // Leaves the table and closes the queue; lets the finish signal close once the ticker is
  // stopped and nobody else is subscribed.
  void Unsubscribe();

  int64_t Dropped() const { return dropped_; }

 private:
  friend class Ticker;

  // Delivery outcomes, newest in bit 0 (1 = delivered); samples saturates at 31 so that "31
  // before this event" means the history is full.
  struct MovingAverage {
    uint32_t val = 0;
    uint32_t samples = 0;
    void addSample(bool delivered);
    int64_t percentSuccess() const;
  };

  void closeQueue();
  void deliver(Ticker& owner, TickTime t);

  TickQueue ch_;
  std::weak_ptr<Ticker> owner_;
  std::string name_;
  bool started_ = false;
  bool unsubscribed_ = false;
  bool nuked_by_lost_ticks_ = false;
  bool last_tick_lost_ = false;
  int64_t dropped_ = 0;
  int64_t period_ = 1;
  int64_t ticks_to_skip_ = 0;
  int64_t min_success_pct_ = 0;
  MovingAverage success_pct_;
};

// One periodic base timer driving any number of named subscribers, each at its own period and
// phase, never blocking on a slow one: a tick not collected by the next due tick is taken back,
// replaced by the newer one and counted as dropped. Stop closes every queue; the finish signal
// fires once the ticker is stopped and the last subscriber has unsubscribed.
//
// Created by New, shared by its callers, its own loop task and any WithContext watcher, so it
// lives while its loop runs (for good unless stopped). Everything runs on the loop thread, which
// is why there is no lock. A caller waiting on StopCh or FinishCh keeps its own reference.
class Ticker : public std::enable_shared_from_this<Ticker> {
  struct Passkey {};

 public:
  Ticker(Passkey, std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts a ticker whose base period is period (must be positive: anything else raises Panic).
  // With a phase of 0 or more, ticks fall on wall-clock instants that are phase past a multiple
  // of the period (phase = period = 1s ticks on whole seconds), starting with one at the first
  // such instant; a negative phase starts the period now, without that first tick.
  static std::shared_ptr<Ticker> New(std::chrono::nanoseconds period,
                                     std::chrono::nanoseconds phase);

  std::chrono::nanoseconds Period() const { return period_; }
  // Drops of every subscriber since creation.
  int64_t Dropped() const { return dropped_; }
  // Each subscriber's drops by name, plus "ticker" with the total (which hides a subscriber of
  // that name).
  std::map<std::string, int64_t> DroppedDetails() const;
  // A table entry that never receives ticks: it only holds the finish signal open until its
  // holder unsubscribes.
  std::shared_ptr<Subscriber> DrySubscribe(std::string name);
  runtime::Waitable& FinishCh() { return finish_; }
  bool IsSubscribed(std::string_view name) const;
  // Idempotent.
  void Stop();
  runtime::Waitable& StopCh() { return stop_; }
  bool Stopped() const { return stop_.IsSet(); }
  // When the next base tick falls due (steady clock) while the ticker runs; nullopt once it has
  // ended. A reader that must count a tick's drops waits on DeliveredCh while that tick is still
  // due, since a timer of its own for the same instant may well fire first.
  std::optional<std::chrono::steady_clock::time_point> NextTickDue() const { return next_due_; }
  // Notified after each base tick's delivery. It is never ready by itself: await it with a
  // ReadinessAwaiter and look at NextTickDue again.
  runtime::Waitable& DeliveredCh() { return delivered_; }
  // Subscribing under a name in use displaces the earlier subscriber (its queue closes) and
  // carries its drop count over. After Stop the new queue is closed at once.
  std::shared_ptr<Subscriber> Subscribe(std::string name);
  // Stops the ticker when ctx is set; returns this ticker.
  std::shared_ptr<Ticker> WithContext(std::shared_ptr<runtime::Event> ctx);

  // Runs one base tick's delivery as the loop would.
  void DeliverForTest(TickTime t) { deliver(t); }

 private:
  friend class Subscriber;

  static runtime::Task<void> run(std::shared_ptr<Ticker> self, std::chrono::nanoseconds phase);
  static runtime::Task<void> watchContext(std::shared_ptr<Ticker> self,
                                          std::shared_ptr<runtime::Event> ctx);
  std::shared_ptr<Subscriber> subscribe(std::string name, bool dry);
  void deliver(TickTime t);
  void closeAllQueues();
  void finishIfDone();
  void unsubscribe(Subscriber& sub);

  std::chrono::nanoseconds period_;
  std::map<std::string, std::shared_ptr<Subscriber>, std::less<>> subscribers_;
  runtime::Timer* base_ = nullptr;  // the loop's base timer while it runs
  std::optional<std::chrono::steady_clock::time_point> next_due_;
  class Pulse : public runtime::Waitable {
   public:
    bool Ready() const override { return false; }
    void notify() { NotifyWaiters(); }
  } delivered_;
  runtime::Event stop_;
  runtime::Event finish_;
  int64_t dropped_ = 0;
};

// The one constructor the agent uses; see Ticker::New.
inline std::shared_ptr<Ticker> New(std::chrono::nanoseconds period,
                                   std::chrono::nanoseconds phase) {
  return Ticker::New(period, phase);
}

}  // namespace qb::core::polytick
