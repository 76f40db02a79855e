#include "core/runtime/timer.h"

#include <chrono>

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
