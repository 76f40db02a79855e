#include "core/polytick/polytick.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/wait.h"

namespace qb::core::polytick {
namespace {

using namespace std::chrono_literals;
using qb::testing::NoTasksLeft;
using qb::testing::RunLoopUntilReady;
using runtime::BlockOn;
using runtime::Task;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Gives the spawned tasks a turn of the loop.
void LetTasksRun() {
  BlockOn([]() -> Task<void> { co_await runtime::Yield(); }());
}

int64_t NanosIntoPeriod(TickTime t, nanoseconds period) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count() % period.count();
}

TickTime T(int i) { return TickTime(std::chrono::seconds(i)); }

// A ticker whose base timer never fires during a test: deliveries come only from
// DeliverForTest, so the delivery rules can be checked tick by tick.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ticker_ = Ticker::New(1h, -1ns); }
  void TearDown() override {
    ticker_->Stop();
    EXPECT_TRUE(NoTasksLeft());
  }
  void Deliver(int i) { ticker_->DeliverForTest(T(i)); }

  std::shared_ptr<Ticker> ticker_;
};

TEST_F(DeliveryTest, OnlyStartedSubscribersReceiveAndTheNewestTickWaits) {
  auto idle = ticker_->Subscribe("idle");
  auto fast = ticker_->Subscribe("fast");
  auto slow = ticker_->Subscribe("slow");
  fast->C();
  slow->C();
  for (int i = 1; i <= 5; ++i) {
    Deliver(i);
    EXPECT_EQ(fast->C().TryRecv(), T(i));
  }
  EXPECT_EQ(idle->Dropped(), 0);
  EXPECT_EQ(idle->C().TryRecv(), std::nullopt);  // started only now
  EXPECT_EQ(fast->Dropped(), 0);
  EXPECT_EQ(slow->Dropped(), 4);
  EXPECT_EQ(slow->C().TryRecv(), T(5));
  EXPECT_EQ(slow->C().TryRecv(), std::nullopt);
  EXPECT_EQ(ticker_->Dropped(), 4);
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"idle", 0}, {"fast", 0}, {"slow", 4}, {"ticker", 4}}));
  for (auto& s : {idle, fast, slow}) {
    s->Unsubscribe();
  }
}

TEST_F(DeliveryTest, DroppedDetailsAlwaysCarriesTheTotal) {
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  auto named_ticker = ticker_->Subscribe("ticker");
  auto other = ticker_->Subscribe("other");
  named_ticker->C();
  other->C();
  Deliver(1);
  Deliver(2);
  Deliver(3);
  other->C().TryRecv();
  Deliver(4);
  // The subscriber called "ticker" has 3 drops, but the total of 5 takes its place.
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"other", 2}, {"ticker", 5}}));
  named_ticker->Unsubscribe();
  other->Unsubscribe();
}

TEST_F(DeliveryTest, SetPeriodChoosesTheBaseTicksThatDeliver) {
  struct Case {
    std::string name;
    bool tick_waiting;  // an uncollected tick sits in the queue when the period changes
    int64_t period;
    int64_t phase;
    bool waiting_tick_kept;
    std::vector<int> deliveries;  // which of the next 7 base ticks deliver
  };
  const std::vector<Case> cases = {
      {"every third from the third", false, 3, 0, false, {3, 6}},
      {"every third from the next", false, 3, 2, false, {1, 4, 7}},
      {"every third from the second", false, 3, 1, false, {2, 5}},
      {"phase out of range", false, 3, 5, false, {1, 4, 7}},
      {"negative phase", false, 3, -1, false, {1, 4, 7}},
      {"zero pauses", false, 0, 0, false, {}},
      {"negative pauses", false, -2, 0, false, {}},
      {"waiting tick taken, one fewer skipped", true, 3, 0, false, {2, 5}},
      {"waiting tick taken, nothing to skip", true, 3, 2, false, {1, 4, 7}},
      {"pausing takes the waiting tick", true, 0, 0, false, {}},
      {"same period keeps the waiting tick", true, 1, 0, true, {1, 2, 3, 4, 5, 6, 7}},
  };
  int next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe("sub");
    sub->C();
    if (c.tick_waiting) {
      Deliver(next);
    }
    sub->SetPeriod(c.period, c.phase);
    EXPECT_EQ(sub->C().TryRecv().has_value(), c.waiting_tick_kept);
    std::vector<int> got;
    for (int i = 1; i <= 7; ++i) {
      Deliver(next + i);
      if (std::optional<TickTime> t = sub->C().TryRecv()) {
        EXPECT_EQ(*t, T(next + i));
        got.push_back(i);
      }
    }
    EXPECT_EQ(got, c.deliveries);
    EXPECT_EQ(sub->Dropped(), 0);
    sub->Unsubscribe();
    next += 100;
  }
}

TEST_F(DeliveryTest, DropRateRuleJudgesTheLast32Events) {
  struct Case {
    std::string name;
    int64_t rate;
    // One letter per base tick: S = the previous tick was collected (a delivered event), L =
    // it was not (a lost event), D = still not (a drop within the same lost run, no new event).
    std::string plan;
    int nuked_at;  // 1-based base tick that closes the queue; 0 = never
    int64_t dropped;
  };
  const std::string s24(24, 'S');
  std::string alternate;
  for (int i = 0; i < 20; ++i) {
    alternate += "SL";
  }
  const std::vector<Case> cases = {
      // Rate 10 allows 3 losses in 32 events (29 x 100 / 32 = 90), not 4 (87).
      {"fourth loss at the 32nd event", 10, s24 + "SLSLSLSL", 32, 4},
      {"three losses stay at 90", 10, s24 + "SSSLSLSL", 0, 3},
      {"nothing judged before 32 events", 10, s24 + "LSLSLSLSL", 33, 5},
      {"a run of drops is one lost event", 10, std::string(31, 'S') + "LDDDD", 0, 5},
      {"rate 0 is off", 0, std::string(40, 'L'), 0, 39},
      {"rate 100 is off", 100, "S" + std::string(40, 'L'), 0, 40},
      {"rate 50 tolerates every other tick lost", 50, alternate, 0, 20},
      {"rate 49 does not", 49, alternate, 32, 16},
      {"rate 1 tolerates no loss", 1, std::string(32, 'S') + "L", 33, 1},
  };
  int tick = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sub = ticker_->Subscribe("sub");
    sub->C();
    sub->NukeOnDroppedRate(c.rate);
    int nuked_at = 0;
    for (size_t i = 0; i < c.plan.size(); ++i) {
      if (c.plan[i] == 'S') {
        sub->C().TryRecv();
      }
      Deliver(++tick);
      if (sub->C().Closed() && nuked_at == 0) {
        nuked_at = static_cast<int>(i) + 1;
        // The tick that tipped the balance is not delivered.
        EXPECT_EQ(sub->C().TryRecv(), std::nullopt);
      }
    }
    EXPECT_EQ(nuked_at, c.nuked_at);
    EXPECT_EQ(sub->NukedByDroppedRate(), c.nuked_at != 0);
    EXPECT_EQ(sub->Dropped(), c.dropped);
    EXPECT_TRUE(ticker_->IsSubscribed("sub"));
    sub->Unsubscribe();
  }
}

TEST_F(DeliveryTest, NukeClosesWithoutBlamingTheDropRate) {
  auto sub = ticker_->Subscribe("sub");
  sub->C();
  sub->Nuke();
  Deliver(1);
  EXPECT_TRUE(sub->C().Closed());
  EXPECT_EQ(sub->C().TryRecv(), std::nullopt);
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("sub"));
  sub->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("sub"));
}

TEST_F(DeliveryTest, SubscribingAgainDisplacesAndCarriesDrops) {
  auto old = ticker_->Subscribe("x");
  old->C();
  Deliver(1);
  Deliver(2);
  Deliver(3);
  ASSERT_EQ(old->Dropped(), 2);

  auto next = ticker_->Subscribe("x");
  EXPECT_TRUE(old->C().Closed());
  EXPECT_EQ(next->Dropped(), 2);
  EXPECT_EQ(ticker_->DroppedDetails().at("x"), 2);
  old->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("x"));

  next->C();
  Deliver(4);
  EXPECT_EQ(next->C().TryRecv(), T(4));
  next->Unsubscribe();
}

TEST_F(DeliveryTest, ADisplacedClosedSubscriberLeavesItsSuccessorSubscribed) {
  auto old = ticker_->Subscribe("x");
  old->Nuke();
  auto next = ticker_->Subscribe("x");
  next->C();
  old->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("x"));
  Deliver(1);
  EXPECT_EQ(next->C().TryRecv(), T(1));

  // And the stop still reaches it, so its holder ends and the finish signal can close.
  ticker_->Stop();
  EXPECT_TRUE(RunLoopUntilReady(next->C().Readable()));
  EXPECT_TRUE(next->C().Closed());
  EXPECT_FALSE(ticker_->FinishCh().Ready());
  next->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Ready());
}

TEST(TickerTest, RejectsNonPositivePeriods) {
  EXPECT_THROW(Ticker::New(0ns, 0ns), Panic);
  EXPECT_THROW(Ticker::New(-1s, -1ns), Panic);
}

TEST(TickerTest, FirstTickOnThePhaseAtOnceThenEveryPeriod) {
  // Generous against a loaded machine: a wake-up up to 150 ms late still passes, while a
  // missing immediate tick would come a whole period after the expected instant.
  const nanoseconds period = 250ms;
  const nanoseconds phase = 100ms;
  const nanoseconds tolerance = 150ms;
  TickTime start = system_clock::now();
  auto ticker = Ticker::New(period, phase);
  auto sub = ticker->Subscribe("sub");
  std::vector<TickTime> ticks;
  for (int i = 0; i < 3; ++i) {
    std::optional<TickTime> t = BlockOn(sub->C().Recv());
    ASSERT_TRUE(t.has_value());
    ticks.push_back(*t);
  }
  ticker->Stop();

  nanoseconds into(NanosIntoPeriod(start, period));
  TickTime first_due = start - into + (into < phase ? phase : period + phase);
  EXPECT_GE(ticks[0], first_due);
  EXPECT_LT(ticks[0], first_due + tolerance);
  for (size_t i = 1; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(ticks[i], ticks[i - 1]);
    int64_t late =
        (NanosIntoPeriod(ticks[i], period) - phase.count() + period.count()) % period.count();
    EXPECT_LT(late, tolerance.count());
  }
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Ready());
  EXPECT_TRUE(NoTasksLeft());
}

TEST(TickerTest, NegativePhaseWaitsOnePeriodForTheFirstTick) {
  auto start = system_clock::now();
  auto ticker = Ticker::New(100ms, -1ns);
  auto sub = ticker->Subscribe("sub");
  std::optional<TickTime> t = BlockOn(sub->C().Recv());
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(*t - start, 95ms);  // the steady and wall clocks may read a little apart
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(NoTasksLeft());
}

TEST(TickerTest, ACollectorDropsNothingWhileAnIdlerDrops) {
  auto ticker = Ticker::New(5ms, -1ns);
  auto fast = ticker->Subscribe("fast");
  auto slow = ticker->Subscribe("slow");
  slow->C();
  TickTime last{};
  for (int i = 0; i < 10; ++i) {
    std::optional<TickTime> t = BlockOn(fast->C().Recv());
    ASSERT_TRUE(t.has_value());
    EXPECT_GT(*t, last);
    last = *t;
  }
  EXPECT_EQ(fast->Dropped(), 0);
  EXPECT_GE(slow->Dropped(), 5);
  ticker->Stop();
  std::optional<TickTime> waiting = slow->C().TryRecv();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_GE(*waiting, last);
  fast->Unsubscribe();
  slow->Unsubscribe();
  EXPECT_TRUE(NoTasksLeft());
}

TEST(TickerTest, StopBeforeAlignmentDeliversNothing) {
  for (bool with_subscriber : {true, false}) {
    SCOPED_TRACE(with_subscriber ? "with a subscriber" : "without subscribers");
    // Aligned half an hour ahead, so the start task is surely still waiting.
    const nanoseconds period = 1h;
    nanoseconds phase((NanosIntoPeriod(system_clock::now(), period) + nanoseconds(30min).count()) %
                      period.count());
    auto ticker = Ticker::New(period, phase);
    std::shared_ptr<Subscriber> sub;
    if (with_subscriber) {
      sub = ticker->Subscribe("sub");
      sub->C();
    }
    BlockOn(runtime::SleepFor(10ms));  // the start task is now waiting for the instant
    ticker->Stop();
    ticker->Stop();
    EXPECT_TRUE(ticker->Stopped());
    EXPECT_TRUE(ticker->StopCh().Ready());
    if (with_subscriber) {
      EXPECT_TRUE(RunLoopUntilReady(sub->C().Readable()));
      EXPECT_TRUE(sub->C().Closed());
      EXPECT_EQ(sub->C().TryRecv(), std::nullopt);
      EXPECT_FALSE(ticker->FinishCh().Ready());
      sub->Unsubscribe();
    }
    EXPECT_TRUE(ticker->FinishCh().Ready());
    EXPECT_TRUE(NoTasksLeft());
  }
}

TEST(TickerTest, FinishWaitsForEveryUnsubscribeIncludingDry) {
  auto ticker = Ticker::New(2ms, -1ns);
  auto dry = ticker->DrySubscribe("sys.GetMissedMultiticks");
  EXPECT_TRUE(dry->C().Closed());
  EXPECT_TRUE(ticker->IsSubscribed("sys.GetMissedMultiticks"));
  auto sub = ticker->Subscribe("sub");
  ASSERT_TRUE(BlockOn(sub->C().Recv()).has_value());

  ticker->Stop();
  // The loop closes the queue; what was waiting may still be read, then the end shows.
  BlockOn([](std::shared_ptr<Subscriber> s) -> Task<void> {
    // Bound to a name: g++ 12 miscompiles a co_await used directly as a condition.
    while (std::optional<TickTime> t = co_await s->C().Recv()) {
    }
  }(sub));
  EXPECT_TRUE(sub->C().Closed());
  auto late = ticker->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());

  sub->Unsubscribe();
  late->Unsubscribe();
  EXPECT_FALSE(ticker->FinishCh().Ready());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Ready());
  EXPECT_FALSE(ticker->IsSubscribed("sys.GetMissedMultiticks"));
  EXPECT_TRUE(NoTasksLeft());
}

TEST(TickerTest, ContextEndingStopsTheTicker) {
  auto ctx = std::make_shared<runtime::Event>();
  auto ticker = Ticker::New(1h, -1ns)->WithContext(ctx);
  LetTasksRun();
  EXPECT_FALSE(ticker->Stopped());
  ctx->Set();
  EXPECT_TRUE(RunLoopUntilReady(ticker->StopCh()));
  EXPECT_TRUE(ticker->FinishCh().Ready());
  EXPECT_TRUE(NoTasksLeft());

  // A watcher whose context never ends leaves with the ticker's own stop.
  auto other = Ticker::New(1h, -1ns)->WithContext(std::make_shared<runtime::Event>());
  LetTasksRun();
  other->Stop();
  EXPECT_TRUE(NoTasksLeft());
}

}  // namespace
}  // namespace qb::core::polytick
