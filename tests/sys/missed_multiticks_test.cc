#include "sys/missed_multiticks.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/ts/ts.h"
#include "support/wait.h"
#include "sys/samples.h"

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using core::polytick::Subscriber;
using core::polytick::Ticker;
using core::polytick::TickTime;
using core::runtime::BlockOn;
using core::runtime::Event;
using core::runtime::Task;
using core::telemetry::Sample;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

using qb::testing::RunLoopUntil;
using testing::NextSample;
using testing::Points;
using testing::PointsOf;

// The collector on a short period over tickers whose base timer never fires: drops come only
// from the deliveries the test makes.
class MissedMultiticksTest : public ::testing::Test {
 protected:
  static constexpr nanoseconds kPeriod = 20ms;
  static constexpr const char* kTotal = "agents.qb_docdb_query.dropped_ticks";

  void TearDown() override {
    for (auto& t : tickers_) {
      t->Stop();
    }
    EXPECT_TRUE(
        RunLoopUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
  }

  std::shared_ptr<Ticker> NewTicker() {
    tickers_.push_back(Ticker::New(1h, -1ns));
    return tickers_.back();
  }
  void Start(std::vector<std::shared_ptr<Ticker>> tickers) {
    core::runtime::Spawn("sys.GetMissedMultiticks", run(this, std::move(tickers)));
  }
  static Task<void> run(MissedMultiticksTest* self, std::vector<std::shared_ptr<Ticker>> tickers) {
    co_await GetMissedMultiticks(&self->samples_, 42, "qb-docdb-query", std::move(tickers),
                                 kPeriod);
    self->ended_.Set();
  }
  static Task<void> runHourly(MissedMultiticksTest* self,
                              std::vector<std::shared_ptr<Ticker>> tickers) {
    co_await GetMissedMultiticks(&self->samples_, 42, "qb-docdb-query", std::move(tickers), 1h);
    self->ended_.Set();
  }
  // Two deliveries to a started subscriber that collects nothing: one drop.
  static void Drop(Ticker& t, Subscriber& s) {
    s.C();
    t.DeliverForTest(TickTime(1s));
    t.DeliverForTest(TickTime(2s));
  }
  // Samples until the total reaches want; the first sample that shows it.
  std::optional<Sample> FirstWithTotal(double want) {
    auto until = steady_clock::now() + 5s;
    while (steady_clock::now() < until) {
      std::optional<Sample> s = NextSample(samples_);
      if (!s || s->Points.at(kTotal).Value == want) {
        return s;
      }
      last_total_ = s->Points.at(kTotal).Value;
    }
    ADD_FAILURE() << "the total stayed at " << last_total_;
    return std::nullopt;
  }
  double last_total_ = -1;

  SampleQueue samples_{400};
  std::vector<std::shared_ptr<Ticker>> tickers_;
  Event ended_;
};

TEST_F(MissedMultiticksTest, WithoutDropsOnlyTheTotalIsSent) {
  std::shared_ptr<Ticker> ticker = NewTicker();
  std::shared_ptr<Subscriber> idle = ticker->Subscribe("SendLoop");
  Start({ticker});
  for (int i = 0; i < 3; ++i) {
    core::ts::Ts before = core::ts::Ts::Now();
    std::optional<Sample> s = NextSample(samples_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42U);
    EXPECT_GE(s->Timestamp, before);
    EXPECT_LE(s->Timestamp, core::ts::Ts::Now());
    EXPECT_EQ(PointsOf(*s), (Points{{kTotal, {0, 'c'}}}));
  }
}

TEST_F(MissedMultiticksTest, ASubscribersDropsAreSentInThePeriodTheyChange) {
  std::shared_ptr<Ticker> ticker = NewTicker();
  std::shared_ptr<Subscriber> loop = ticker->Subscribe("SendLoop");
  std::shared_ptr<Subscriber> collector = ticker->Subscribe("sys.GetMissedMultiticks");
  std::shared_ptr<Subscriber> punctuation = ticker->Subscribe("...");
  std::shared_ptr<Subscriber> quiet = ticker->Subscribe("SendEvents");
  Start({ticker});
  ASSERT_TRUE(NextSample(samples_));

  Drop(*ticker, *loop);
  std::optional<Sample> s = FirstWithTotal(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s), (Points{{kTotal, {1, 'c'}},
                                  {"agents.qb_docdb_query.sendloop.dropped_ticks", {1, 'g'}}}));
  s = NextSample(samples_);
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s), (Points{{kTotal, {1, 'c'}}}));

  // A change anywhere sends every subscriber with drops; one made only of separators and the
  // ticker's own total never become names.
  collector->C();
  punctuation->C();
  ticker->DeliverForTest(TickTime(3s));
  ticker->DeliverForTest(TickTime(4s));
  s = FirstWithTotal(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s),
            (Points{{kTotal, {5, 'c'}},
                    {"agents.qb_docdb_query.sendloop.dropped_ticks", {3, 'g'}},
                    {"agents.qb_docdb_query.sys_getmissedmultiticks.dropped_ticks", {1, 'g'}}}));
}

TEST_F(MissedMultiticksTest, EndsWithoutASampleOnceEveryTickerIsSeenStopped) {
  std::shared_ptr<Ticker> first = NewTicker();
  std::shared_ptr<Ticker> second = NewTicker();
  std::shared_ptr<Subscriber> a = first->Subscribe("a");
  std::shared_ptr<Subscriber> b = second->Subscribe("b");
  Drop(*first, *a);
  Start({first, second});
  ASSERT_TRUE(FirstWithTotal(1));

  // A stopped ticker's drops still count while another runs.
  first->Stop();
  Drop(*second, *b);
  std::optional<Sample> s = FirstWithTotal(2);
  ASSERT_TRUE(s);
  EXPECT_EQ(PointsOf(*s),
            (Points{{kTotal, {2, 'c'}}, {"agents.qb_docdb_query.b.dropped_ticks", {1, 'g'}}}));
  EXPECT_FALSE(ended_.IsSet());

  second->Stop();
  size_t queued_at_stop = samples_.Size();
  ASSERT_TRUE(RunLoopUntil([this] { return ended_.IsSet(); }));
  EXPECT_EQ(samples_.Size(), queued_at_stop);
}

// The agent's shutdown waits for the collector, so it must not sit out the rest of its period
// once the last ticker stops.
TEST_F(MissedMultiticksTest, EndsWhenTheLastTickerStopsNotAtTheNextPeriod) {
  std::shared_ptr<Ticker> ticker = NewTicker();
  core::runtime::Spawn("sys.GetMissedMultiticks", runHourly(this, tickers_));
  ASSERT_FALSE(NextSample(samples_, 50ms));
  ticker->Stop();
  ASSERT_TRUE(RunLoopUntil([this] { return ended_.IsSet(); }, 2s));
  EXPECT_EQ(samples_.Size(), 0u);
}

// On the agent's real one-second ticker, a drop is reported in the sample stamped with the second
// it happened in. The ticker's grid starts when its alignment timer wakes, which a busy start-up
// delays past the whole second; the collector's period falls on the whole second itself, so it
// must wait for the ticker's delivery of that second before it reads the counts.
TEST(MissedMultiticksRealTickerTest, ADropAppearsInTheSampleOfItsSecond) {
  std::shared_ptr<Ticker> ticker = Ticker::New(1s, 1s);
  BlockOn([]() -> Task<void> {
    auto now = std::chrono::system_clock::now();
    auto second = std::chrono::floor<std::chrono::seconds>(now) + 1s;
    co_await core::runtime::SleepFor(second - now - 5ms);
    std::this_thread::sleep_for(40ms);  // the loop held up across the whole second
  }());
  std::shared_ptr<Subscriber> lazy = ticker->Subscribe("SendLoop");
  lazy->C();  // never collected: each tick after the first is dropped
  std::shared_ptr<Subscriber> watch = ticker->Subscribe("watch");
  std::vector<uint32_t> tick_seconds;
  core::runtime::Spawn("watch",
                       [](core::polytick::TickQueue* q, std::vector<uint32_t>* seen) -> Task<void> {
                         while (std::optional<TickTime> t = co_await q->Recv()) {
                           seen->push_back(core::ts::Ts::FromTime(*t).Seconds());
                         }
                       }(&watch->C(), &tick_seconds));
  SampleQueue samples(400);
  core::runtime::Spawn("sys.GetMissedMultiticks",
                       GetMissedMultiticks(&samples, 42, "qb-docdb-query", {ticker}, 1s));
  std::vector<Sample> got;
  for (int i = 0; i < 4; ++i) {
    std::optional<Sample> s = NextSample(samples);
    ASSERT_TRUE(s);
    got.push_back(std::move(*s));
  }
  // Judged once the ticker's tick of the last sample's second has come too.
  const uint32_t last = got.back().Timestamp.Seconds();
  ASSERT_TRUE(RunLoopUntil([&] { return !tick_seconds.empty() && tick_seconds.back() >= last; }));
  double reported = 0;
  for (const Sample& s : got) {
    uint32_t second = s.Timestamp.Seconds();
    auto ticks_so_far = std::count_if(tick_seconds.begin(), tick_seconds.end(),
                                      [&](uint32_t t) { return t <= second; });
    double want = ticks_so_far > 1 ? static_cast<double>(ticks_so_far - 1) : 0;
    Points points = PointsOf(s);
    EXPECT_EQ(points["agents.qb_docdb_query.dropped_ticks"].first, want) << "second " << second;
    if (want != reported) {
      EXPECT_EQ(points["agents.qb_docdb_query.sendloop.dropped_ticks"], std::make_pair(want, 'g'))
          << "second " << second;
    }
    reported = want;
  }
  ticker->Stop();
  lazy->Unsubscribe();
  watch->Unsubscribe();
  EXPECT_TRUE(RunLoopUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
}

}  // namespace
}  // namespace qb::sys
