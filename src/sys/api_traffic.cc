/*
 * Reports running API traffic totals as one telemetry sample per tick. The agent's own names carry
 * the totals as they stand, while the names common to all agents carry only the growth since the
 * last count, kept in two local variables between ticks.
 */
#include "sys/api_traffic.h"

#include <map>
#include <optional>
#include <utility>

#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qb::sys {

using core::runtime::Task;
using core::telemetry::MetricName;
using core::telemetry::ScrubMetricNameComponent;

Task<void> GetApiTraffic(SampleQueue* samples, uint64_t host_id, std::string name,
                         core::polytick::TickQueue* ticks, std::shared_ptr<taskstate::State> state,
                         TrafficStats stats) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(name) + ".api.";
  const MetricName requests_name(prefix + "total.req_count");
  const MetricName bytes_name(prefix + "total.bytes_sent");
  const MetricName all_bytes_name("agents.all.api.total.bytes_sent");
  const MetricName all_requests_name("agents.all.api.total.req_count");
  // Made once per traffic key: the keys are few and fixed, and the names are needed every second.
  std::map<std::string, MetricName, std::less<>> key_names;
  // Starting at zero makes the first count the whole total so far: totals of 500, 500 and 800
  // bytes send 500, nothing, then 300.
  uint64_t last_requests = 0;
  uint64_t last_bytes = 0;
  api::Client::Stats now;

  // An empty result from Recv ends the loop and completes the task.
  while (std::optional<core::polytick::TickTime> tick = co_await ticks->Recv()) {
    stats(now);
    core::telemetry::Sample sample =
        core::telemetry::NewSample(host_id, core::ts::Ts::FromTime(*tick));
    sample.Add(requests_name, static_cast<double>(now.requests), core::telemetry::kTypeTotal);
    sample.Add(bytes_name, static_cast<double>(now.bytes), core::telemetry::kTypeTotal);
    // These values are unsigned, so the comparison also keeps the subtraction from wrapping if a
    // total were ever lower than before.
    if (now.bytes > last_bytes) {
      sample.Add(all_bytes_name, static_cast<double>(now.bytes - last_bytes),
                 core::telemetry::kTypeCount);
      last_bytes = now.bytes;
    }
    if (now.requests > last_requests) {
      sample.Add(all_requests_name, static_cast<double>(now.requests - last_requests),
                 core::telemetry::kTypeCount);
      last_requests = now.requests;
    }
    for (const auto& [key, bytes] : now.bytes_by_key) {
      auto it = key_names.find(key);
      if (it == key_names.end()) {
        it = key_names
                 .emplace(key, MetricName(prefix + ScrubMetricNameComponent(key) + ".bytes_sent"))
                 .first;
      }
      // Sent on each tick even when unchanged, as this is a total and not an increase.
      sample.Add(it->second, static_cast<double>(bytes), core::telemetry::kTypeTotal);
    }
    // Awaited before Ok, so a full queue delays the OK report as well as the next tick's sample.
    co_await samples->Send(std::move(sample));
    state->Ok();
  }
}

}  // namespace qb::sys
