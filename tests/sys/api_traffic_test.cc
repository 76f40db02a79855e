/*
 * Tests GetApiTraffic, a coroutine that turns the API client's running totals into one sample per
 * tick. The fixture runs it as a task on the default loop and supplies its inputs: the tick queue,
 * a callback that copies stats_, and the sample queue. A test sets stats_ first, then calls Tick,
 * which delivers the tick and runs the loop until the sample arrives. The task points into the
 * fixture, so it must have ended before the fixture goes away.
 */
#include "sys/api_traffic.h"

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
#include "support/wait.h"
#include "sys/samples.h"

namespace qb::sys {
namespace {

using namespace std::chrono_literals;
using core::polytick::Subscriber;
using core::polytick::Ticker;
using core::polytick::TickTime;
using core::runtime::Event;
using core::runtime::Task;
using core::telemetry::Sample;

using qb::testing::RunLoopUntil;
using testing::NextSample;
using testing::Points;
using testing::PointsOf;

// The collector on a subscription whose ticks the test delivers, over traffic totals the test
// sets, with its own task-state registry.
class ApiTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscriber_ = ticker_->Subscribe("GetApiTraffic");
    // Started here, so that ticks delivered before the task first runs wait for it.
    core::runtime::Spawn("GetApiTraffic", run(this, &subscriber_->C()));
  }
  // Stopping the ticker closes the tick queue, which ends the collector and sets ended_. Only then
  // is the subscription dropped, as the collector reads its queue until that point. The last wait
  // lets the task itself finish while the members it points to still exist. A test may have
  // stopped the ticker already, so Stop can run twice.
  void TearDown() override {
    ticker_->Stop();
    EXPECT_TRUE(RunLoopUntil([this] { return ended_.IsSet(); }));
    subscriber_->Unsubscribe();
    EXPECT_TRUE(
        RunLoopUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
  }
  // Wraps the collector so that ended_ is set only after it has returned. The callback reads
  // stats_ through self at each call, so a later assignment by the test is seen.
  static Task<void> run(ApiTrafficTest* self, core::polytick::TickQueue* ticks) {
    co_await GetApiTraffic(&self->samples_, 42, "qb-docdb-query", ticks, self->state_,
                           [self](api::Client::Stats& out) { out = self->stats_; });
    self->ended_.Set();
  }
  // The sample made for a tick at second s.
  std::optional<Sample> Tick(int s) {
    ticker_->DeliverForTest(TickTime(std::chrono::seconds(s)));
    return NextSample(samples_);
  }

  api::Client::Stats stats_;
  taskstate::Registry registry_;
  // Initialized from registry_, which must therefore be declared above it.
  std::shared_ptr<taskstate::State> state_ = registry_.Start("GetApiTraffic");
  // With an hour's period no tick comes by itself during a test; those from DeliverForTest are the
  // only ones.
  std::shared_ptr<Ticker> ticker_ = Ticker::New(1h, -1ns);
  std::shared_ptr<Subscriber> subscriber_;
  SampleQueue samples_{400};
  Event ended_;
};

// The steps share one collector and their order matters: the "agents.all" points carry the
// increase since the step before and are left out when it is zero, while the per-agent points
// repeat the running totals. In the last step requests go from 2 to 3 and bytes from 200 to 260,
// giving increases of 1 and 60 beside totals of 3 and 260.
TEST_F(ApiTrafficTest, TotalsEverySecondAndIncreasesOnlyWhenTrafficGrew) {
  struct Step {
    const char* name;
    api::Client::Stats stats;
    Points want;
  };
  const std::string a = "agents.qb_docdb_query.api.";
  const std::vector<Step> steps = {
      {"no traffic yet",
       {0, 0, {}},
       {{a + "total.req_count", {0, 'd'}}, {a + "total.bytes_sent", {0, 'd'}}}},
      {"one request of 200 bytes",
       {1, 200, {{"hosts", 200}}},
       {{a + "total.req_count", {1, 'd'}},
        {a + "total.bytes_sent", {200, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {"agents.all.api.total.bytes_sent", {200, 'c'}},
        {a + "hosts.bytes_sent", {200, 'd'}}}},
      {"nothing new",
       {1, 200, {{"hosts", 200}}},
       {{a + "total.req_count", {1, 'd'}},
        {a + "total.bytes_sent", {200, 'd'}},
        {a + "hosts.bytes_sent", {200, 'd'}}}},
      {"a request without a body",
       {2, 200, {{"hosts", 200}}},
       {{a + "total.req_count", {2, 'd'}},
        {a + "total.bytes_sent", {200, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {a + "hosts.bytes_sent", {200, 'd'}}}},
      {"an event",
       {3, 260, {{"events", 60}, {"hosts", 200}}},
       {{a + "total.req_count", {3, 'd'}},
        {a + "total.bytes_sent", {260, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {"agents.all.api.total.bytes_sent", {60, 'c'}},
        {a + "events.bytes_sent", {60, 'd'}},
        {a + "hosts.bytes_sent", {200, 'd'}}}},
  };
  // Incremented before each use, so the first tick falls on 1'600'000'001 and every step has a
  // timestamp of its own.
  int second = 1'600'000'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    stats_ = step.stats;
    std::optional<Sample> s = Tick(++second);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 42U);
    EXPECT_EQ(s->Timestamp.Seconds(), static_cast<uint32_t>(second));
    EXPECT_EQ(PointsOf(*s), step.want);
    EXPECT_EQ(state_->Get(), "OK");
  }
}

// Letters are lowered, and a key made only of a separator scrubs to nothing, which leaves two dots
// in a row in the name.
TEST_F(ApiTrafficTest, TrafficKeysAreScrubbedIntoTheName) {
  struct Case {
    std::string key;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"hosts", "agents.qb_docdb_query.api.hosts.bytes_sent"},
      {"Events", "agents.qb_docdb_query.api.events.bytes_sent"},
      {"_", "agents.qb_docdb_query.api..bytes_sent"},
      // Takes the place of the per-agent byte total in the sample.
      {"total", "agents.qb_docdb_query.api.total.bytes_sent"},
  };
  int second = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The byte total is 500 and the key's own count 7, so for the key "total" the value 7 proves
    // that the key's point replaced the total.
    stats_ = {1, 500, {{c.key, 7}}};
    std::optional<Sample> s = Tick(++second);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Points.count(c.name));
    EXPECT_EQ(s->Points.at(c.name).Value, 7);
  }
}

TEST_F(ApiTrafficTest, EndsWhenTheTickQueueCloses) {
  // Taking one sample first shows that the collector is running and leaves the queue empty, so the
  // size check at the end proves that closing adds no sample.
  ASSERT_TRUE(Tick(1));
  ticker_->Stop();
  EXPECT_TRUE(RunLoopUntil([this] { return ended_.IsSet(); }));
  EXPECT_EQ(samples_.Size(), 0U);
}

}  // namespace
}  // namespace qb::sys
