#include "core/runtime/timer.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/loop.h"

namespace qb::core::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, SleepForWaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  BlockOn(SleepFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(TimerTest, SleepUntilAWallClockInstant) {
  auto target = std::chrono::system_clock::now() + 15ms;
  BlockOn(SleepUntil(target));
  EXPECT_GE(std::chrono::system_clock::now(), target);
}

TEST(TimerTest, ResettingDiscardsTheEarlierDeadline) {
  Timer t;
  t.ExpiresAfter(1ms);
  t.ExpiresAfter(1h);
  BlockOn(SleepFor(10ms));
  EXPECT_FALSE(t.Ready());
  EXPECT_TRUE(t.Armed());
}

// Timers that come due together wake their tasks in the order of their deadlines, whichever
// clock each is on. The deadlines are already past when they are set, with no turn of the loop
// in between, so one expiry finds them all due however slow the machine.
TEST(TimerTest, TimersDueTogetherFireInDeadlineOrder) {
  std::vector<std::string> order;
  Timer first;
  Timer second;
  Timer third;
  auto waiter = [](Timer* t, std::vector<std::string>* out, std::string name) -> Task<void> {
    co_await t->Wait();
    out->push_back(name);
  };
  // Started, and set, in another order than their deadlines'.
  Spawn("third", waiter(&third, &order, "third"));
  Spawn("second", waiter(&second, &order, "second"));
  Spawn("first", waiter(&first, &order, "first"));
  BlockOn([]() -> Task<void> { co_await Yield(); }());
  ASSERT_TRUE(order.empty());
  // A steady deadline counts from when it is set, so a stall between two of these lines moves it
  // against the wall ones: the gaps are far wider than any stall.
  second.ExpiresAfter(-5s);
  const auto now = std::chrono::system_clock::now();
  third.ExpiresAt(now);
  first.ExpiresAt(now - 10s);
  BlockOn([](std::vector<std::string>* out) -> Task<void> {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (out->size() < 3 && std::chrono::steady_clock::now() < give_up) {
      co_await Yield();
    }
  }(&order));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// More tasks than one expiry runs at once all wake: the rest go back to the loop's queue, and
// run with no other timer to come. The loop is turned with Yield alone, so no later expiry can
// pick up a wake-up left behind.
TEST(TimerTest, EveryWaiterOfAnExpiryRuns) {
  constexpr int kTasks = 150;
  Timer shared;
  int woke = 0;
  for (int i = 0; i < kTasks; ++i) {
    Spawn("waiter", [](Timer* t, int* w) -> Task<void> {
      co_await t->Wait();
      ++*w;
    }(&shared, &woke));
  }
  shared.ExpiresAfter(5ms);
  BlockOn([](int* w) -> Task<void> {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (*w < kTasks && std::chrono::steady_clock::now() < give_up) {
      co_await Yield();
    }
  }(&woke));
  EXPECT_EQ(woke, kTasks);
}

// A timer that a woken task arms while the expiry that woke it is still being handled, even for
// a moment already past, fires.
TEST(TimerTest, ATimerArmedByAWokenTaskFires) {
  bool done = false;
  Spawn("rearms", [](bool* d) -> Task<void> {
    co_await SleepFor(2ms);
    Timer again;
    again.ExpiresAfter(-1ms);
    co_await again.Wait();
    *d = true;
  }(&done));
  BlockOn([](bool* d) -> Task<void> {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!*d && std::chrono::steady_clock::now() < give_up) {
      co_await Yield();
    }
  }(&done));
  EXPECT_TRUE(done);
}

TEST(EventTest, WaitersWakeWhenSet) {
  Event e;
  bool woke = false;
  Spawn("waiter", [](Event* ev, bool* flag) -> Task<void> {
    co_await ev->Wait();
    *flag = true;
  }(&e, &woke));
  BlockOn([](Event* ev) -> Task<void> {
    co_await Yield();
    ev->Set();
  }(&e));
  BlockOn([](bool* flag) -> Task<void> {
    while (!*flag) {
      co_await Yield();
    }
  }(&woke));
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace qb::core::runtime
