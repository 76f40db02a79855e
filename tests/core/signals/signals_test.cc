/*
 * Raises real signals in the test process and turns the runtime loop until a listener's task has
 * passed each one to a handler. RecordingHandler is that handler: it logs the signal numbers,
 * tracks how many calls overlap, and can be held inside a call to keep the listener busy. A test
 * spawns the serving task before it raises anything, and stops the listener before it checks that
 * no task is left.
 */
#include "core/signals/signals.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/wait.h"

namespace qb::core::signals {
namespace {

using namespace std::chrono_literals;
using qb::testing::NoTasksLeft;
using qb::testing::RunLoopUntil;
using runtime::Task;

// Records each call; a call waits for release while hold is set.
struct RecordingHandler {
  std::vector<int> seen;
  int running = 0;
  int most_running = 0;
  bool hold = false;
  runtime::Event release;

  // The handler captures this, so the recorder must outlive the listener's task. The tests ensure
  // that by stopping the listener before their locals go out of scope.
  Handler Get() {
    return [this](int signal) { return handle(this, signal); };
  }
  static Task<void> handle(RecordingHandler* self, int signal) {
    self->seen.push_back(signal);
    ++self->running;
    // The count goes up before the only suspension point and down after it, so a second call
    // entered while the first is held would make this 2.
    self->most_running = std::max(self->most_running, self->running);
    if (self->hold) {
      co_await self->release.Wait();
    }
    --self->running;
  }
};

TEST(SignalListenerTest, EachTerminationSignalReachesTheHandlerInTurn) {
  Listener listener;
  RecordingHandler handler;
  runtime::Spawn("signals", listener.HandleStandardSignals(handler.Get()));
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  size_t want = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::raise(c.signal), 0);
    ++want;
    // Waiting for this signal before raising the next keeps one in flight at a time, so
    // seen.back() belongs to this case.
    ASSERT_TRUE(RunLoopUntil([&] { return handler.seen.size() == want; }));
    EXPECT_EQ(handler.seen.back(), c.signal);
  }
  listener.StopServingForTest();
  EXPECT_TRUE(NoTasksLeft());
}

TEST(SignalListenerTest, TakesTheNextSignalOnlyAfterTheHandlerReturns) {
  Listener listener;
  RecordingHandler handler;
  handler.hold = true;
  // A second listener sees every signal in the same delivery as the first, so once it has seen
  // one, the first listener's queue holds it too.
  Listener observer;
  RecordingHandler observed;
  runtime::Spawn("signals", listener.HandleStandardSignals(handler.Get()));
  runtime::Spawn("observer", observer.HandleStandardSignals(observed.Get()));

  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return handler.seen.size() == 1 && observed.seen.size() == 1; }));
  ASSERT_EQ(::raise(SIGINT), 0);
  // The observer's second entry shows that SIGINT was delivered while the first handler is still
  // held, so the size check below cannot pass merely because the signal is late.
  ASSERT_TRUE(RunLoopUntil([&] { return observed.seen.size() == 2; }));
  EXPECT_EQ(handler.seen.size(), 1U) << "the handler was entered again while it ran";

  handler.release.Set();
  ASSERT_TRUE(RunLoopUntil([&] { return handler.seen.size() == 2; }));
  EXPECT_EQ(handler.seen, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(handler.most_running, 1);

  listener.StopServingForTest();
  observer.StopServingForTest();
  EXPECT_TRUE(NoTasksLeft());
}

TEST(SignalListenerTest, InstallingTwiceIsAProgrammingError) {
  RecordingHandler handler;
  Task<void> first = HandleStandardSignals(handler.Get());
  try {
    // The panic has to come from the call itself: second is neither spawned nor awaited, so an
    // error raised inside its body would not show here.
    Task<void> second = HandleStandardSignals(handler.Get());
    FAIL() << "a second listener was installed";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "HandleStandardSignals called twice");
  }
  // The first one still serves.
  runtime::Spawn("signals", std::move(first));
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return handler.seen.size() == 1; }));
  EXPECT_EQ(handler.seen[0], SIGHUP);
  // The free function serves through the default listener, so that is the one to stop.
  Listener::Default().StopServingForTest();
  EXPECT_TRUE(NoTasksLeft());
}

}  // namespace
}  // namespace qb::core::signals
