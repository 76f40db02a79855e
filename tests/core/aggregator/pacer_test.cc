#include "core/aggregator/pacer.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/aggregator/capture.h"
#include "core/aggregator/outgoing.h"

namespace qb::core::aggregator {
namespace {

using namespace std::chrono_literals;
using testing::MakeSample;

constexpr uint32_t kSecond = 1700000000;

WallTime At(uint32_t second, std::chrono::nanoseconds into) {
  return WallTime{ts::Ts(second), into};
}

// A taken sample of the given number of metrics, told apart by its host.
TakenSample Metrics(uint64_t id, int metrics, uint32_t second = kSecond) {
  return TakenSample{MakeSample(id, ts::Ts(second), metrics), std::nullopt};
}

std::vector<uint64_t> Ids(const std::vector<TakenSample>& out) {
  std::vector<uint64_t> ids;
  for (const TakenSample& s : out) {
    ids.push_back(s.sample.Host);
  }
  return ids;
}

TEST(TakeTest, AddsTheSelfMetricToSamplesWithPoints) {
  const std::string self = SelfMetricName("qb-docdb-query");
  EXPECT_EQ(self, "agents.qb_docdb_query.metrics_sent.count");
  EXPECT_EQ(SelfMetricName(""), "");

  TakenSample three = Take(MakeSample(1, ts::Ts(kSecond), 3), self);
  EXPECT_EQ(three.Metrics(), 4u);
  ObservationArena arena;
  auto flat = arena.Flatten(three, self);
  ASSERT_EQ(flat.obs.size(), 4u);
  EXPECT_EQ(flat.obs[3].Name, self);
  EXPECT_EQ(flat.obs[3].Value, 3);
  EXPECT_EQ(flat.obs[3].Type, 'c');
  EXPECT_EQ(flat.obs[3].Host, 1u);
  EXPECT_EQ(flat.obs[3].Timestamp, ts::Ts(kSecond));

  EXPECT_EQ(Take(MakeSample(1, ts::Ts(kSecond), 3), "").Metrics(), 3u);
  EXPECT_EQ(Take(MakeSample(1, ts::Ts(kSecond), 0), self).Metrics(), 0u);

  // A point already under the self-metric's name is overwritten, as a map insertion would.
  telemetry::Sample s = MakeSample(1, ts::Ts(kSecond), 2);
  s.Add(self, 99, 'g');
  TakenSample taken = Take(std::move(s), self);
  EXPECT_EQ(taken.Metrics(), 3u);
  flat = arena.Flatten(taken, self);
  ASSERT_EQ(flat.obs.size(), 3u);
  EXPECT_EQ(flat.obs[0].Name, self);
  EXPECT_EQ(flat.obs[0].Value, 3);
  EXPECT_EQ(flat.obs[0].Type, 'c');
}

TEST(TakeTest, FlatteningLeavesOutNamesOverTheLimit) {
  telemetry::Sample s = MakeSample(1, ts::Ts(kSecond), 2);
  s.Add(std::string(300, 'z'), 1, 'c');
  ObservationArena arena;
  const TakenSample taken = Take(std::move(s), "self");
  auto flat = arena.Flatten(taken, "self", 255);
  EXPECT_EQ(flat.obs.size(), 3u);
  EXPECT_EQ(flat.dropped, 1u);
  EXPECT_EQ(flat.first_dropped, std::string(300, 'z'));
}

TEST(PacerTest, SendsLateSamplesAtOnceAndHoldsCurrentOnes) {
  Pacer p;
  std::vector<TakenSample> out;
  p.OnSample(Metrics(1, 5, kSecond - 1), At(kSecond, 100ms), out);
  EXPECT_EQ(Ids(out), std::vector<uint64_t>{1});
  out.clear();
  p.OnSample(Metrics(2, 5), At(kSecond, 100ms), out);
  p.OnSample(Metrics(3, 5), At(kSecond, 724ms), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(p.PendingForTest(), 2u);
  // A late sample overtakes the pending ones.
  p.OnSample(Metrics(4, 5, kSecond - 2), At(kSecond, 500ms), out);
  EXPECT_EQ(Ids(out), std::vector<uint64_t>{4});
  out.clear();
  // 725 ms or later: the pending ones first, then this one, and the average moves.
  p.OnSample(Metrics(5, 5), At(kSecond, 800ms), out);
  EXPECT_EQ(Ids(out), (std::vector<uint64_t>{2, 3, 5}));
  EXPECT_DOUBLE_EQ(p.AverageForTest(), (10 + 14 * 100.0) / 15);
  EXPECT_FALSE(p.HasPending());
  // Nothing was queued since: the average stays.
  out.clear();
  p.OnSample(Metrics(6, 5), At(kSecond + 1, 900ms), out);
  EXPECT_EQ(Ids(out), std::vector<uint64_t>{6});
  EXPECT_DOUBLE_EQ(p.AverageForTest(), (10 + 14 * 100.0) / 15);
}

TEST(PacerTest, TicksReleaseOnlyInsideTheWindowAndTheFirstTickAfterItSendsTheRest) {
  Pacer p;
  std::vector<TakenSample> out;
  for (uint64_t id = 1; id <= 4; ++id) {
    p.OnSample(Metrics(id, 30), At(kSecond, 1ms), out);
  }
  p.OnTick(At(kSecond, 29ms), out);
  EXPECT_TRUE(out.empty());
  p.OnTick(At(kSecond, 30ms), out);
  EXPECT_EQ(Ids(out), std::vector<uint64_t>{1});
  p.OnTick(At(kSecond, 725ms), out);
  EXPECT_EQ(Ids(out), (std::vector<uint64_t>{1, 2}));
  p.OnTick(At(kSecond, 726ms), out);
  EXPECT_EQ(Ids(out), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(p.HasPending());
}

// The rule past the first sample of a tick: the released count stays within both the elapsed
// share of the window times the average (100 here) and the allowance of 6 beyond the tick's
// start.
TEST(PacerTest, ReleasesWithinTheTargetAndTheAllowance) {
  struct Case {
    const char* name;
    std::vector<int> pending;  // metrics of each pending sample
    std::chrono::nanoseconds into;
    size_t released;
  };
  const std::vector<Case> cases = {
      {"always one", {50, 1}, 100ms, 1},
      {"small ones up to the allowance", {1, 1, 1, 1, 1, 1, 1, 1}, 725ms, 6},
      {"the allowance counts metrics", {2, 2, 2, 2}, 725ms, 3},
      {"the target holds early in the window", {1, 1, 1, 1, 1, 1}, 29ms + 29ms, 4},
      {"a big second sample waits", {1, 20}, 725ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p;
    std::vector<TakenSample> out;
    uint64_t id = 0;
    for (int m : c.pending) {
      p.OnSample(Metrics(++id, m), At(kSecond, 0ms), out);
    }
    p.OnTick(At(kSecond, c.into), out);
    EXPECT_EQ(out.size(), c.released);
  }
}

TEST(PacerTest, ReleasedCountStartsAgainInEachWindow) {
  Pacer p;
  std::vector<TakenSample> out;
  // 90 metrics released in one window...
  p.OnSample(Metrics(1, 90), At(kSecond, 1ms), out);
  p.OnTick(At(kSecond, 100ms), out);
  ASSERT_EQ(out.size(), 1u);
  // ...do not count against the next one, although no tick came after 725 ms while nothing
  // was pending: at 58 ms the target is 4 metrics.
  out.clear();
  for (uint64_t id = 2; id <= 7; ++id) {
    p.OnSample(Metrics(id, 1, kSecond + 1), At(kSecond + 1, 1ms), out);
  }
  p.OnTick(At(kSecond + 1, 58ms), out);
  EXPECT_EQ(out.size(), 4u);
  // Within a window it keeps counting: at 87 ms the target is 8, two more go.
  p.OnTick(At(kSecond + 1, 87ms), out);
  EXPECT_EQ(out.size(), 6u);
}

TEST(PacerTest, DrainSendsEveryPendingSampleInOrder) {
  Pacer p;
  std::vector<TakenSample> out;
  for (uint64_t id = 1; id <= 5; ++id) {
    p.OnSample(Metrics(id, 1), At(kSecond, 10ms), out);
  }
  p.Drain(out);
  EXPECT_EQ(Ids(out), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(p.HasPending());
}

}  // namespace
}  // namespace qb::core::aggregator
