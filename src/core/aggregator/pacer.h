#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/aggregator/outgoing.h"
#include "core/ts/ts.h"

namespace qb::core::aggregator {

// A wall-clock reading as the pacing sees it: the second and how far into it.
struct WallTime {
  ts::Ts second;
  std::chrono::nanoseconds into{0};

  static WallTime From(std::chrono::system_clock::time_point t);
};

// When the datagram forwarder sends each sample. The collectors produce a second's samples at
// its start; sending them all at once, on every host at the same moment, makes bursts at the
// aggregator. So a sample of the current second waits in a pending list and leaves on one of
// the 29 ms pacing ticks between 29 ms and 725 ms into the second, a few per tick; a late
// sample (of an earlier second) and one taken 725 ms or later into its second go at once.
//
// Release rule of a tick inside the window: the first pending sample always goes; each next
// one goes while, with it, the metrics released in this window stay within both the share of
// the window elapsed times the average metrics per second, and the per-tick allowance of
// (truncated 3 x average + 25) / 50 metrics beyond what was released before the tick. The end
// of the window (the first tick after 725 ms) sends whatever is left. The average starts at
// 100 and follows the metrics queued per second, updated when a current sample comes in 725 ms
// or later into its second.
//
// Samples to send are appended to an output list in the order they must go. Only the loop
// thread's forwarder uses it; it reads no clock, the caller passes the time of each event.
class Pacer {
 public:
  static constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(29);
  static constexpr std::chrono::nanoseconds kWindowStart = std::chrono::milliseconds(29);
  static constexpr std::chrono::nanoseconds kWindowEnd = std::chrono::milliseconds(725);

  void OnSample(TakenSample s, WallTime now, std::vector<TakenSample>& out);
  // A pacing tick. Ticks while nothing is pending change nothing that a later tick would not
  // also do, so the caller need not wake for them (see released_second_).
  void OnTick(WallTime now, std::vector<TakenSample>& out);
  // Sends every pending sample (the queue closed).
  void Drain(std::vector<TakenSample>& out);

  bool HasPending() const { return !pending_.empty(); }
  size_t PendingForTest() const { return pending_.size(); }
  double AverageForTest() const { return average_; }

 private:
  void endWindow(std::vector<TakenSample>& out);
  void release(std::vector<TakenSample>& out);

  std::vector<TakenSample> pending_;
  // Metrics released from the pending list in the window of released_second_. A window ends at
  // the first tick after 725 ms, which may find nothing pending; keying the count by its second
  // makes that tick's reset unneeded, since no release happens between 725 ms and the end of a
  // second.
  int64_t released_ = 0;
  ts::Ts released_second_;
  int64_t queued_ = 0;
  double average_ = 100;
};

}  // namespace qb::core::aggregator
