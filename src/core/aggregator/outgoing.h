#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qb::core::aggregator {

// A sample the forwarder has taken off the queue, with the count of its points that the
// forwarder adds. The count travels beside the sample instead of among its points: inserting it
// would move the points after it for every sample, and nobody else looks at them again.
struct TakenSample {
  telemetry::Sample sample;
  std::optional<double> self_metric;  // sent last, under the forwarder's self-metric name

  size_t Metrics() const { return sample.GetNumMetrics() + (self_metric ? 1 : 0); }
};

// "agents.<scrubbed agent name>.metrics_sent.count", or empty when there is no agent name.
std::string SelfMetricName(std::string_view agent_name);

// Takes a sample: one that has points gets the self-metric, valued at its number of points,
// unless self_metric_name is empty. A point of that very name already in the sample is
// overwritten in place, as an insertion of the name would.
TakenSample Take(telemetry::Sample sample, std::string_view self_metric_name);

// Flattens taken samples into observations in a list that is kept from one sample to the next,
// names and all, so that a steady stream of samples is flattened without allocating.
class ObservationArena {
 public:
  struct Flat {
    std::span<const telemetry::Observation> obs;
    size_t dropped = 0;              // observations left out for a name over the limit
    std::string_view first_dropped;  // the first such name (points into the sample)
  };

  // The observations of s in its points' order, the self-metric last. Observations whose name
  // is longer than max_name bytes are left out and counted.
  Flat Flatten(const TakenSample& s, std::string_view self_metric_name,
               size_t max_name = std::string::npos);

 private:
  std::vector<telemetry::Observation> slots_;
};

}  // namespace qb::core::aggregator
