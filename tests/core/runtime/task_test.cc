#include "core/runtime/task.h"

#include <signal.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/chan.h"
#include "core/runtime/loop.h"
#include "core/runtime/signals.h"
#include "core/runtime/timer.h"

namespace qb::core::runtime {
namespace {

Task<int> answer(int x) { co_return x * 2; }

Task<int> chain(int depth) {
  if (depth == 0) {
    co_return 0;
  }
  co_return 1 + co_await chain(depth - 1);
}

Task<void> fails() {
  co_await Yield();
  throw std::runtime_error("boom");
}

TEST(TaskTest, ReturnsValuesThroughAwaitChains) {
  EXPECT_EQ(BlockOn(answer(21)), 42);
  EXPECT_EQ(BlockOn(chain(1000)), 1000);
}

TEST(TaskTest, RethrowsTheTaskFailureInTheAwaiter) {
  EXPECT_THROW(BlockOn(fails()), std::runtime_error);
}

Task<void> worker(std::string name, int steps, std::vector<std::string>* trace) {
  for (int i = 0; i < steps; ++i) {
    trace->push_back(name + std::to_string(i));
    co_await Yield();
  }
}

TEST(TaskTest, SpawnedTasksInterleaveAndStartAfterTheSpawner) {
  std::vector<std::string> trace;
  Spawn("a", worker("a", 3, &trace));
  Spawn("b", worker("b", 3, &trace));
  EXPECT_TRUE(trace.empty());  // nothing runs inside Spawn
  EXPECT_EQ(Loop::Default().LiveTaskNames(), (std::vector<std::string>{"a", "b"}));
  BlockOn([]() -> Task<void> {
    while (!Loop::Default().LiveTaskNames().empty()) {
      co_await Yield();
    }
  }());
  EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(TaskTest, ManyTasksShareOneQueue) {
  Chan<int> results(1);
  int sum = 0;
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    Spawn("producer", [](Chan<int>* out, int v) -> Task<void> {
      co_await Yield();
      co_await out->Send(v);
    }(&results, i));
  }
  BlockOn([](Chan<int>* in, int* total) -> Task<void> {
    for (int i = 0; i < kTasks; ++i) {
      *total += *co_await in->Recv();
    }
  }(&results, &sum));
  EXPECT_EQ(sum, kTasks * (kTasks - 1) / 2);
}

TEST(TaskTest, UnhandledFailureOfASpawnedTaskReachesTheHandler) {
  std::string seen;
  Loop::Default().SetUnhandledExceptionHandler(
      [&seen](const std::string& name, std::exception_ptr) { seen = name; });
  Spawn("doomed", fails());
  BlockOn([]() -> Task<void> {
    while (!Loop::Default().LiveTaskNames().empty()) {
      co_await Yield();
    }
  }());
  Loop::Default().SetUnhandledExceptionHandler(nullptr);
  EXPECT_EQ(seen, "doomed");
}

TEST(SignalWaiterTest, DeliversARaisedSignal) {
  SignalWaiter waiter({SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_EQ(BlockOn(waiter.Next()), SIGUSR1);
}

}  // namespace
}  // namespace qb::core::runtime
