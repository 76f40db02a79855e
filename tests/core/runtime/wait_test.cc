#include "core/runtime/wait.h"

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/chan.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/wait.h"

namespace qb::core::runtime {
namespace {

using namespace std::chrono_literals;

// The targets of one select: an event, a queue and a timer, each made ready later by the test.
struct Targets {
  Event event;
  Chan<int> queue{1};
  Timer timer;
};

Task<void> selectOn(Targets* t, std::optional<size_t>* woke) {
  *woke = co_await WaitAny(&t->event, &t->queue.Readable(), &t->timer);
}

// Starts task the way an awaiting task would, without a loop turn: it runs until it suspends.
void startDetached(Task<void>& task) { task.await_suspend(std::noop_coroutine()).resume(); }

// A select can be left three ways: its task is destroyed while it waits, its task is destroyed
// after a target woke it but before its turn came, or it returns through one target. Either way,
// targets that become ready afterwards must not reach it: no waiter stays linked, nothing resumes
// a frame that is gone (the sanitizer build sees a use after free), and the loop goes on.
TEST(WaitAnyTest, ASelectLeftBehindIsNotWokenByItsTargetsLater) {
  enum class Leave { kDestroyedWhileWaiting, kDestroyedAfterWakeUp, kReturnedThroughOne };
  struct Case {
    std::string name;
    Leave leave;
  };
  const std::vector<Case> cases = {
      {"destroyed while waiting", Leave::kDestroyedWhileWaiting},
      {"destroyed between wake-up and turn", Leave::kDestroyedAfterWakeUp},
      {"returned through the event", Leave::kReturnedThroughOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto targets = std::make_unique<Targets>();
    targets->timer.ExpiresAfter(1h);
    std::optional<size_t> woke;
    {
      Task<void> task = selectOn(targets.get(), &woke);
      startDetached(task);
      ASSERT_TRUE(targets->event.HasWaiters());
      ASSERT_TRUE(targets->queue.Readable().HasWaiters());
      ASSERT_TRUE(targets->timer.HasWaiters());
      switch (c.leave) {
        case Leave::kDestroyedWhileWaiting:
          break;
        case Leave::kDestroyedAfterWakeUp:
          // The wake-up is queued on the loop; the task goes before it runs.
          targets->event.Set();
          break;
        case Leave::kReturnedThroughOne:
          targets->event.Set();
          EXPECT_TRUE(qb::testing::RunLoopUntil([&] { return woke.has_value(); }));
          EXPECT_EQ(woke, 0u);
          break;
      }
    }
    EXPECT_FALSE(targets->event.HasWaiters());
    EXPECT_FALSE(targets->queue.Readable().HasWaiters());
    EXPECT_FALSE(targets->timer.HasWaiters());
    // Every target now becomes ready, and the loop runs their wake-ups, if any.
    targets->event.Set();
    ASSERT_TRUE(targets->queue.TrySend(1));
    targets->timer.ExpiresAfter(1ms);
    EXPECT_TRUE(qb::testing::RunLoopUntilReady(targets->timer));
    BlockOn([]() -> Task<void> { co_await Yield(); }());
    EXPECT_EQ(woke,
              c.leave == Leave::kReturnedThroughOne ? std::optional<size_t>(0) : std::nullopt);
    // The targets go too: none holds a waiter that would be woken through a dangling pointer.
    targets.reset();
  }
}

// A select over the same target twice, or over targets that become ready together, wakes its
// task once and leaves nothing linked.
TEST(WaitAnyTest, TargetsReadyTogetherWakeTheTaskOnce) {
  Targets t;
  t.timer.ExpiresAfter(1h);
  int wakes = 0;
  std::optional<size_t> woke;
  Spawn("select", [](Targets* on, int* count, std::optional<size_t>* which) -> Task<void> {
    *which = co_await WaitAny(&on->event, &on->queue.Readable(), &on->event);
    ++*count;
  }(&t, &wakes, &woke));
  BlockOn([](Targets* on) -> Task<void> {
    co_await Yield();
    on->queue.TrySend(7);
    on->event.Set();
  }(&t));
  EXPECT_TRUE(qb::testing::NoTasksLeft());
  EXPECT_EQ(wakes, 1);
  // The first ready target in the order given, not the first to become ready.
  EXPECT_EQ(woke, 0u);
  EXPECT_FALSE(t.event.HasWaiters());
  EXPECT_FALSE(t.queue.Readable().HasWaiters());
  t.timer.Cancel();
}

}  // namespace
}  // namespace qb::core::runtime
