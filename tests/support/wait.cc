/*
 * Implements waits with a deadline, either by sleeping the test thread between looks or by running
 * a small polling coroutine through BlockOn. Both kinds turn their outcome into Held or TimedOut,
 * so a failure tells what was awaited and for how many milliseconds. NoTasksLeft builds on
 * RunLoopUntil and adds the names of the surviving tasks.
 */
#include "support/wait.h"

#include <string>
#include <thread>

#include "core/runtime/loop.h"
#include "core/runtime/timer.h"

namespace qb::testing {

namespace {

using std::chrono::steady_clock;

WaitResult Held() { return WaitResult(::testing::AssertionSuccess()); }

WaitResult TimedOut(std::string_view what, std::chrono::nanoseconds limit) {
  return WaitResult(::testing::AssertionFailure()
                    << what << " did not hold within "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                    << " ms");
}

}  // namespace

WaitResult WaitFor(const std::function<bool()>& cond, std::chrono::nanoseconds limit,
                   std::string_view what) {
  const auto deadline = steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds without a sleep,
  // even with a limit of zero.
  while (!cond()) {
    if (steady_clock::now() >= deadline) {
      // One last look: the condition may have come true while the clock was read.
      return cond() ? Held() : TimedOut(what, limit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Held();
}

WaitResult RunLoopUntil(const std::function<bool()>& cond, std::chrono::nanoseconds limit,
                        std::string_view what) {
  // The condition and limit go in as arguments, which the coroutine keeps in its frame, and not as
  // captures, which live in the lambda object. The pointer to cond stays good because BlockOn
  // returns only after the coroutine ends.
  const bool held = core::runtime::BlockOn(
      [](const std::function<bool()>* c, std::chrono::nanoseconds d) -> core::runtime::Task<bool> {
        const auto until = steady_clock::now() + d;
        while (!(*c)()) {
          if (steady_clock::now() > until) {
            co_return (*c)();
          }
          // Suspending here lets the loop run the tasks that can make the condition true; a thread
          // sleep would hold them up.
          co_await core::runtime::SleepFor(std::chrono::milliseconds(1));
        }
        co_return true;
      }(&cond, limit));
  return held ? Held() : TimedOut(what, limit);
}

WaitResult RunLoopUntilReady(core::runtime::Waitable& w, std::chrono::nanoseconds limit) {
  const bool ready = core::runtime::BlockOn(
      [](core::runtime::Waitable* target, std::chrono::nanoseconds d) -> core::runtime::Task<bool> {
        core::runtime::Timer deadline;
        deadline.ExpiresAfter(d);
        // Either the target or the timer can end this wait. The result comes from Ready() and not
        // from which one woke it, so a target that became ready along with the timer still counts
        // as success.
        co_await core::runtime::WaitAny(target, &deadline);
        co_return target->Ready();
      }(&w, limit));
  return ready ? Held() : TimedOut("the awaited target", limit);
}

WaitResult NoTasksLeft(std::chrono::nanoseconds limit) {
  auto& loop = core::runtime::Loop::Default();
  if (RunLoopUntil([&] { return loop.LiveTaskNames().empty(); }, limit)) {
    return Held();
  }
  ::testing::AssertionResult failure = TimedOut("the end of every task", limit);
  failure << "; still running:";
  // The names are read again after the wait, so the list shows what is alive now; a task that
  // ended since the last look is absent.
  for (const std::string& name : loop.LiveTaskNames()) {
    failure << " " << name;
  }
  return WaitResult(failure);
}

}  // namespace qb::testing
