#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/telemetry/telemetry.h"
#include "support/wait.h"

// What the collector tests read from a collector's output queue.
namespace qb::sys::testing {

// A point as the tests compare it: value and type code.
using Points = std::map<std::string, std::pair<double, char>>;

inline Points PointsOf(const core::telemetry::Sample& s) {
  Points out;
  for (const core::telemetry::Specimen& specimen : s.Points) {
    out[specimen.Name] = {specimen.Value, static_cast<char>(specimen.Type)};
  }
  return out;
}

// The next sample, or nothing when none came within the limit; the loop runs meanwhile.
template <class Queue>
std::optional<core::telemetry::Sample> NextSample(
    Queue& q, std::chrono::nanoseconds limit = std::chrono::seconds(5)) {
  qb::testing::RunLoopUntilReady(q.Readable(), limit);
  return q.TryRecv();
}

}  // namespace qb::sys::testing
