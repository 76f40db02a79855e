/*
 * Sends a sample straight to the caller's output list or queues it first in, first out, for ticks
 * to release within a budget. Queued metrics feed a running average, and that average sets the
 * budget of later ticks.
 */
#include "core/aggregator/pacer.h"

#include <utility>

namespace qb::core::aggregator {

WallTime WallTime::From(std::chrono::system_clock::time_point t) {
  auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return WallTime{ts::Ts::FromTime(t), since_epoch - secs};
}

void Pacer::OnSample(TakenSample s, WallTime now, std::vector<TakenSample>& out) {
  if (s.sample.Timestamp < now.second) {
    out.push_back(std::move(s));
    return;
  }
  if (now.into < kWindowEnd) {
    queued_ += static_cast<int64_t>(s.Metrics());
    pending_.push_back(std::move(s));
    return;
  }
  // Pending samples go out first, so this newer one cannot overtake them.
  endWindow(out);
  if (queued_ != 0) {
    // With an average of 100 and 400 queued, this gives (400 + 1400) / 15 = 120. Clearing queued_
    // keeps further samples this late in the second from averaging again.
    average_ = (static_cast<double>(queued_) + 14 * average_) / 15;
    queued_ = 0;
  }
  out.push_back(std::move(s));
}

void Pacer::OnTick(WallTime now, std::vector<TakenSample>& out) {
  if (now.into <= kWindowStart) {
    return;
  }
  if (now.into > kWindowEnd) {
    endWindow(out);
    return;
  }
  if (pending_.empty()) {
    return;
  }
  if (released_second_ != now.second) {
    released_second_ = now.second;
    released_ = 0;
  }
  const double elapsed = static_cast<double>((now.into - kWindowStart).count());
  // At 377 ms, 348 ms of the window have elapsed, so an average of 100 gives a target of 48; the
  // allowance is (300 + 25) / 50 = 6.
  const double target = average_ * elapsed / static_cast<double>(kWindowEnd.count());
  const int64_t allowance = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t limit = released_ + allowance;
  // Unconditional, so a sample bigger than the whole budget still leaves. It counts against the
  // limit fixed above: after one of 4 metrics, an allowance of 6 leaves room for 2.
  release(out);
  while (!pending_.empty()) {
    const auto with_next = released_ + static_cast<int64_t>(pending_.front().Metrics());
    if (static_cast<double>(with_next) > target || with_next > limit) {
      break;
    }
    release(out);
  }
}

void Pacer::Drain(std::vector<TakenSample>& out) { endWindow(out); }

void Pacer::release(std::vector<TakenSample>& out) {
  released_ += static_cast<int64_t>(pending_.front().Metrics());
  out.push_back(std::move(pending_.front()));
  pending_.erase(pending_.begin());
}

void Pacer::endWindow(std::vector<TakenSample>& out) {
  for (TakenSample& s : pending_) {
    out.push_back(std::move(s));
  }
  pending_.clear();
  released_ = 0;
}

}  // namespace qb::core::aggregator
