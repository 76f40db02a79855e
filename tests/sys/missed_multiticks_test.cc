#include "sys/missed_multiticks.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/ts/ts.h"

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

// A point as the test compares it: value and type code.
using Points = std::map<std::string, std::pair<double, char>>;

Points PointsOf(const Sample& s) {
  Points out;
  for (const auto& [name, specimen] : s.Points) {
    out[name] = {specimen.Value, static_cast<char>(specimen.Type)};
  }
  return out;
}

// The next sample, or nothing when none came within the limit.
std::optional<Sample> NextSample(SampleQueue& q, nanoseconds limit = 5s) {
  return BlockOn([](SampleQueue* queue, nanoseconds d) -> Task<std::optional<Sample>> {
    core::runtime::Timer deadline;
    deadline.ExpiresAfter(d);
    co_await core::runtime::WaitAny(&queue->Readable(), &deadline);
    co_return queue->TryRecv();
  }(&q, limit));
}

bool RunUntil(const std::function<bool()>& pred, nanoseconds limit = 5s) {
  return BlockOn([](const std::function<bool()>* p, nanoseconds d) -> Task<bool> {
    auto until = steady_clock::now() + d;
    while (!(*p)()) {
      if (steady_clock::now() > until) {
        co_return false;
      }
      co_await core::runtime::SleepFor(1ms);
    }
    co_return true;
  }(&pred, limit));
}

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
    EXPECT_TRUE(RunUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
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
  ASSERT_TRUE(RunUntil([this] { return ended_.IsSet(); }));
  EXPECT_EQ(samples_.Size(), queued_at_stop);
}

// The agent's shutdown waits for the collector, so it must not sit out the rest of its period
// once the last ticker stops.
TEST_F(MissedMultiticksTest, EndsWhenTheLastTickerStopsNotAtTheNextPeriod) {
  std::shared_ptr<Ticker> ticker = NewTicker();
  core::runtime::Spawn("sys.GetMissedMultiticks", runHourly(this, tickers_));
  ASSERT_FALSE(NextSample(samples_, 50ms));
  ticker->Stop();
  ASSERT_TRUE(RunUntil([this] { return ended_.IsSet(); }, 2s));
  EXPECT_EQ(samples_.Size(), 0u);
}

}  // namespace
}  // namespace qb::sys
