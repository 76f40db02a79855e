/*
 * Counts a sample's points when it is taken, then lays points and count out as one contiguous list
 * of observations. The count travels as a bare number and gets its name back only in Flatten, so
 * Take and Flatten must be given the same name. The returned list lies in the arena's own slots,
 * so the next Flatten on that arena overwrites it.
 */
#include "core/aggregator/outgoing.h"

#include <utility>

namespace qb::core::aggregator {

std::string SelfMetricName(std::string_view agent_name) {
  if (agent_name.empty()) {
    return std::string();
  }
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

TakenSample Take(telemetry::Sample sample, std::string_view self_metric_name) {
  TakenSample taken{std::move(sample), std::nullopt};
  const size_t n = taken.sample.GetNumMetrics();
  if (n == 0 || self_metric_name.empty()) {
    return taken;
  }
  auto it = taken.sample.Points.find(self_metric_name);
  if (it != taken.sample.Points.end()) {
    // n already includes this point: five points with this name among them give 5 and no extra
    // observation, while five without it give a sixth valued 5.
    it->Value = static_cast<double>(n);
    it->Type = telemetry::kTypeCount;
  } else {
    taken.self_metric = static_cast<double>(n);
  }
  return taken;
}

ObservationArena::Flat ObservationArena::Flatten(const TakenSample& s,
                                                 std::string_view self_metric_name,
                                                 size_t max_name) {
  Flat flat;
  size_t used = 0;
  // Assigning into a kept slot reuses its name's storage; only a longer name than that slot
  // ever held makes it grow.
  auto put = [&](std::string_view name, double value, uint8_t type) {
    if (name.size() > max_name) {
      if (flat.dropped++ == 0) {
        flat.first_dropped = name;
      }
      return;
    }
    if (used == slots_.size()) {
      slots_.emplace_back();
    }
    telemetry::Observation& o = slots_[used++];
    o.Host = s.sample.Host;
    o.Name.assign(name);
    o.Value = value;
    o.Type = type;
    o.Timestamp = s.sample.Timestamp;
    o.Rate = 0;
  };
  for (const telemetry::Specimen& specimen : s.sample.Points) {
    put(specimen.Name.Text(), specimen.Value, specimen.Type);
  }
  if (s.self_metric) {
    put(self_metric_name, *s.self_metric, telemetry::kTypeCount);
  }
  // Built only after the last put, since growing slots_ may move its elements. Slots beyond used
  // still hold an earlier sample's data and stay outside the span.
  flat.obs = std::span<const telemetry::Observation>(slots_.data(), used);
  return flat;
}

}  // namespace qb::core::aggregator
