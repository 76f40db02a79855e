#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ts/ts.h"

namespace qb::core::telemetry {

// Type codes of a value, one ASCII letter each; the encodings carry the byte.
inline constexpr uint8_t kTypeCount = 'c';     // a count for this sample alone
inline constexpr uint8_t kTypeTotal = 'd';     // a running total since start
inline constexpr uint8_t kTypeGauge = 'g';     // a current level
inline constexpr uint8_t kTypeDuration = 't';  // nanoseconds

// One named value of a sample. Name repeats the key it is stored under.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One value flattened with its sample's host and second, as the encodings take it.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // always 0 in this agent; kept for the record's shape
};

// One host's values for one second, built by a collector once per tick and handed to the
// forwarder by moving it through the sample queue, so one task owns it at a time. Points are
// kept in name order; nothing relies on an order, but a fixed one keeps output reproducible.
struct Sample {
  uint64_t Host = 0;  // 0 = none
  ts::Ts Timestamp;
  std::map<std::string, Specimen, std::less<>> Points;

  // Stores the value under name, replacing an earlier value of that name.
  void Add(std::string_view name, double value, uint8_t type);
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point. The list is allocated once at its final size; copying the names
  // costs one more allocation for each name longer than the small-string buffer, which the
  // rvalue form avoids by moving the names out of the sample (its keys stay intact).
  std::vector<Observation> GetObservations() const&;
  std::vector<Observation> GetObservations() &&;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// Turns any text into one component of a dot-separated metric name: ASCII letters and digits
// (lower-cased) and '?' stay, every run of other bytes becomes one '_', never at the start. Works
// on bytes, so each byte of a multi-byte character counts as a separator; the result is never
// longer than the input and is the only allocation.
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace qb::core::telemetry
