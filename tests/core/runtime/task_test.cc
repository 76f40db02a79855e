/*
 * Exercises coroutine tasks on the default loop: results and exceptions passing through awaits,
 * spawned tasks taking turns, functions posted from other threads, and a signal awaited as a
 * value. BlockOn drives the loop until its task ends, so spawned work advances only while some
 * BlockOn or loop wait is running. The default loop is shared between tests, so tests drain their
 * tasks or reset what they installed on it.
 */
#include "core/runtime/task.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/chan.h"
#include "core/runtime/loop.h"
#include "core/runtime/signals.h"
#include "core/runtime/timer.h"
#include "support/wait.h"

namespace qb::core::runtime {
namespace {

Task<int> answer(int x) { co_return x * 2; }

// Each level adds one to the result of the level below, so chain(3) gives 1 + 1 + 1 + 0 = 3, with
// every caller suspended until depth 0 returns.
Task<int> chain(int depth) {
  if (depth == 0) {
    co_return 0;
  }
  co_return 1 + co_await chain(depth - 1);
}

Task<void> fails() {
  // Yielding first makes the throw happen on a later turn, after the task has already been
  // suspended once.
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
    // The lambda captures nothing: parameters are copied into the coroutine frame, whereas
    // captures would die with the temporary lambda before the task first runs.
    Spawn("producer", [](Chan<int>* out, int v) -> Task<void> {
      co_await Yield();
      co_await out->Send(v);
    }(&results, i));
  }
  BlockOn([](Chan<int>* in, int* total) -> Task<void> {
    // Nobody closes the queue, so the receiver must count: one Recv per producer, in whatever
    // order they arrive.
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
  // The handler holds a reference to the local string, so it must be removed before this test
  // returns.
  Loop::Default().SetUnhandledExceptionHandler(nullptr);
  EXPECT_EQ(seen, "doomed");
}

// Other threads reach the loop only through Post, while the loop runs: each posted function runs
// on the loop thread, sees what its thread wrote before posting, and a thread's posts keep their
// order. The state lives as long as the last function holding it, so a failure leaves nothing
// dangling for later tests.
TEST(LoopTest, PostsFromOtherThreadsRunOnTheLoopInTheirOrder) {
  constexpr int kThreads = 2;
  constexpr int kPosts = 2000;
  struct State {
    std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::vector<int>> written = std::vector<std::vector<int>>(kThreads);  // posters
    std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(kThreads);     // loop only
    int off_loop = 0;                                                                 // loop only
  };
  auto state = std::make_shared<State>();
  // Rows get their full size before any thread starts, so posters write elements without ever
  // reallocating.
  for (std::vector<int>& w : state->written) {
    w.resize(kPosts);
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([state, t] {
      for (int i = 0; i < kPosts; ++i) {
        state->written[t][i] = i;
        Loop::Default().Post([state, t, i] {
          state->off_loop += std::this_thread::get_id() != state->loop_thread ? 1 : 0;
          state->seen[t].push_back(state->written[t][i]);
        });
      }
    });
  }
  const qb::testing::WaitResult all_ran = qb::testing::RunLoopUntil(
      [&] { return state->seen[0].size() + state->seen[1].size() == size_t{kThreads * kPosts}; },
      std::chrono::seconds(30), "every posted function");
  // Joined before the assertion, which may return early: destroying a joinable std::thread
  // terminates the process.
  for (std::thread& p : posters) {
    p.join();
  }
  ASSERT_TRUE(all_ran);
  EXPECT_EQ(state->off_loop, 0);
  std::vector<int> in_order(kPosts);
  for (int i = 0; i < kPosts; ++i) {
    in_order[i] = i;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(state->seen[t], in_order) << "thread " << t;
  }
}

TEST(SignalWaiterTest, DeliversARaisedSignal) {
  // The waiter must exist before the raise, since SIGUSR1 by default ends the process.
  SignalWaiter waiter({SIGUSR1});
  ::raise(SIGUSR1);
  EXPECT_EQ(BlockOn(waiter.Next()), SIGUSR1);
}

}  // namespace
}  // namespace qb::core::runtime
