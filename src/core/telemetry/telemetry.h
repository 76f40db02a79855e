#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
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

// A metric's full name, kept once for the life of the process. A sample carries it as a pointer,
// so that building and sending each second's samples copies no name and allocates none. Two
// names are equal exactly when their texts are. Meant for the fixed set of names collectors use,
// made once when they start: every distinct text ever named stays in memory. Any thread.
class MetricName {
 public:
  MetricName();  // the empty name
  explicit MetricName(std::string_view text);

  const std::string& Text() const { return *text_; }
  // NOLINTNEXTLINE(google-explicit-constructor): a name reads as its text wherever one is wanted
  operator const std::string&() const { return *text_; }

  friend bool operator==(MetricName a, MetricName b) { return a.text_ == b.text_; }
  friend bool operator==(MetricName a, std::string_view b) { return *a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, MetricName name) { return out << *name.text_; }

 private:
  const std::string* text_;
};

// One named value of a sample. Name repeats the key it is stored under.
struct Specimen {
  MetricName Name;
  double Value = 0;
  uint8_t Type = 0;
};

// A sample's points: at most one value per name, in name order. Nothing relies on an order, but
// a fixed one keeps output reproducible. A sorted list rather than a tree: a sample holds a
// handful of points, and the list is one allocation for all of them.
class SpecimenMap {
 public:
  using Iterator = std::vector<Specimen>::iterator;
  using ConstIterator = std::vector<Specimen>::const_iterator;

  Iterator begin() { return items_.begin(); }
  Iterator end() { return items_.end(); }
  ConstIterator begin() const { return items_.begin(); }
  ConstIterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  Iterator find(std::string_view name);
  ConstIterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  // Throws std::out_of_range when there is no such point.
  const Specimen& at(std::string_view name) const;

  // Stores the value under name, replacing an earlier value of that name.
  void Put(MetricName name, double value, uint8_t type);

 private:
  std::vector<Specimen> items_;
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
// forwarder by moving it through the sample queue, so one task owns it at a time.
struct Sample {
  uint64_t Host = 0;  // 0 = none
  ts::Ts Timestamp;
  SpecimenMap Points;

  // Stores the value under name, replacing an earlier value of that name. The form taking text
  // makes a MetricName of it; collectors make theirs once and use the other.
  void Add(std::string_view name, double value, uint8_t type);
  void Add(MetricName name, double value, uint8_t type) { Points.Put(name, value, type); }
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point, in the points' order. The list is allocated once at its final
  // size; each name longer than the small-string buffer costs one more allocation.
  std::vector<Observation> GetObservations() const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// Turns any text into one component of a dot-separated metric name: ASCII letters and digits
// (lower-cased) and '?' stay, every run of other bytes becomes one '_', never at the start. Works
// on bytes, so each byte of a multi-byte character counts as a separator; the result is never
// longer than the input and is the only allocation.
std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace qb::core::telemetry
