#include "sys/missed_multiticks.h"

#include <algorithm>
#include <utility>

#include "core/runtime/timer.h"
#include "core/ts/ts.h"

namespace qb::sys {

using core::runtime::Task;
using core::telemetry::Sample;
using core::telemetry::ScrubMetricNameComponent;
using std::chrono::steady_clock;

namespace {

struct ObservedTicker {
  std::shared_ptr<core::polytick::Ticker> ticker;
  int64_t last_dropped = 0;
  bool seen_stopped = false;
};

}  // namespace

// Longer than our usual limit on purpose: waking with the ticker's tick, waiting for its delivery
// and building the period's samples share the loop's timing state, and read best together.
Task<void> GetMissedMultiticks(SampleQueue* samples, uint64_t host_id, std::string name,
                               std::vector<std::shared_ptr<core::polytick::Ticker>> tickers,
                               std::chrono::nanoseconds period) {
  std::vector<ObservedTicker> observed;
  observed.reserve(tickers.size());
  for (std::shared_ptr<core::polytick::Ticker>& t : tickers) {
    observed.push_back(ObservedTicker{std::move(t)});
  }
  const std::string prefix = "agents." + ScrubMetricNameComponent(name) + ".";
  const core::telemetry::MetricName total_name(prefix + "dropped_ticks");

  // The periods fall on wall-clock multiples of the period, as the one-second ticker's ticks do
  // on whole seconds: the two wake the agent together instead of once each every second, and
  // their samples reach the forwarder in the same turn.
  core::runtime::Timer timer;
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  steady_clock::time_point next = steady_clock::now() + (period - wall_ns % period);
  for (;;) {
    // A ticker's tick of this period counts its drops when it is delivered, and that tick falls
    // due a little after the period's own instant (the ticker's grid starts when its alignment
    // timer woke). Waking with it rather than before it puts a drop in the sample of the second
    // it happened in, and keeps the agent to one wake-up.
    steady_clock::time_point due = next;
    for (const ObservedTicker& o : observed) {
      if (auto tick_due = o.ticker->NextTickDue();
          tick_due && *tick_due >= next &&
          *tick_due < next + std::min(period, o.ticker->Period()) / 2) {
        due = std::max(due, *tick_due);
      }
    }
    timer.ExpiresAfter(due - steady_clock::now());
    // Also woken when a ticker stops: once all have, the period's end would only return without
    // a sample, and the agent's shutdown waits for this task, so it returns at once instead.
    for (;;) {
      core::runtime::WaitTargets targets(&timer);
      bool all_stopped = true;
      for (const ObservedTicker& o : observed) {
        if (!o.ticker->Stopped()) {
          all_stopped = false;
          if (targets.size() < core::runtime::WaitTargets::kMax) {
            targets.Add(&o.ticker->StopCh());
          }
        }
      }
      if (all_stopped) {
        co_return;
      }
      if (timer.Ready()) {
        break;
      }
      co_await core::runtime::WaitAny(targets);
    }
    // A ticker's tick of this period still to come, whether its grid was not yet known above or
    // its timer merely runs after ours in the same turn: let it deliver first.
    for (const ObservedTicker& o : observed) {
      for (;;) {
        auto tick_due = o.ticker->NextTickDue();
        if (o.ticker->Stopped() || !tick_due ||
            *tick_due >= next + std::min(period, o.ticker->Period()) / 2) {
          break;
        }
        core::runtime::ReadinessAwaiter delivered(
            core::runtime::WaitTargets(&o.ticker->DeliveredCh(), &o.ticker->StopCh()));
        co_await delivered;
      }
    }
    auto tick = std::chrono::system_clock::now();
    // Periods missed while the queue was full are skipped, not made up in a burst.
    next += period;
    if (const auto now = steady_clock::now(); next <= now) {
      next += ((now - next) / period + 1) * period;
    }

    Sample sample = core::telemetry::NewSample(host_id, core::ts::Ts::FromTime(tick));
    int64_t sum = 0;
    for (ObservedTicker& o : observed) {
      int64_t dropped = o.ticker->Dropped();
      if (!o.seen_stopped) {
        // The last ticker to stop never gets here: the wait above returns first.
        o.seen_stopped = o.ticker->Stopped();
        if (dropped != o.last_dropped) {
          o.last_dropped = dropped;
          for (const auto& [subscriber, count] : o.ticker->DroppedDetails()) {
            if (count == 0 || subscriber == "ticker") {
              continue;
            }
            std::string scrubbed = ScrubMetricNameComponent(subscriber);
            if (!scrubbed.empty()) {
              sample.Add(prefix + scrubbed + ".dropped_ticks", static_cast<double>(count),
                         core::telemetry::kTypeGauge);
            }
          }
        }
      }
      sum += dropped;
    }
    sample.Add(total_name, static_cast<double>(sum), core::telemetry::kTypeCount);
    co_await samples->Send(std::move(sample));
  }
}

}  // namespace qb::sys
