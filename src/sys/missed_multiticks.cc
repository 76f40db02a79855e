#include "sys/missed_multiticks.h"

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

Task<void> GetMissedMultiticks(SampleQueue* samples, uint64_t host_id, std::string name,
                               std::vector<std::shared_ptr<core::polytick::Ticker>> tickers,
                               std::chrono::nanoseconds period) {
  std::vector<ObservedTicker> observed;
  observed.reserve(tickers.size());
  for (std::shared_ptr<core::polytick::Ticker>& t : tickers) {
    observed.push_back(ObservedTicker{std::move(t)});
  }
  size_t running = observed.size();
  const std::string prefix = "agents." + ScrubMetricNameComponent(name) + ".";
  const std::string total_name = prefix + "dropped_ticks";

  core::runtime::Timer timer;
  steady_clock::time_point next = steady_clock::now() + period;
  for (;;) {
    timer.ExpiresAfter(next - steady_clock::now());
    co_await timer.Wait();
    auto tick = std::chrono::system_clock::now();
    // Periods missed while the queue was full are skipped, not made up in a burst.
    next += period;
    if (next <= steady_clock::now()) {
      next = steady_clock::now() + period;
    }

    Sample sample = core::telemetry::NewSample(host_id, core::ts::Ts::FromTime(tick));
    int64_t sum = 0;
    for (ObservedTicker& o : observed) {
      int64_t dropped = o.ticker->Dropped();
      if (!o.seen_stopped) {
        if (o.ticker->Stopped()) {
          o.seen_stopped = true;
          if (running == 1) {
            co_return;
          }
          --running;
        }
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
