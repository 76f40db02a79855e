#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/runtime/wait.h"

// Waiting in tests for something to happen, always with a deadline. Two forms, because what
// brings the awaited thing about differs: a child process or another thread moves on its own,
// so the test thread just looks again (WaitFor); tasks on the default loop move only while the
// loop runs, so the test must run it between looks (RunLoopUntil). Each failure says what was
// awaited and for how long, so EXPECT_TRUE(WaitFor(...)) needs no message of its own.
namespace qb::testing {

// Converts to bool like the plain answer it replaces; given to EXPECT_TRUE or ASSERT_TRUE it
// carries the reason of a failure into the test's output.
class WaitResult : public ::testing::AssertionResult {
 public:
  explicit WaitResult(const ::testing::AssertionResult& r) : ::testing::AssertionResult(r) {}
  // NOLINTNEXTLINE(google-explicit-constructor): lets `bool up = WaitFor(...)` read as before
  operator bool() const { return ::testing::AssertionResult::operator bool(); }
};

// Off the loop: checks cond every 10 ms until it holds or limit has passed.
WaitResult WaitFor(const std::function<bool()>& cond, std::chrono::nanoseconds limit,
                   std::string_view what = "the condition");

// On the default loop, from the test thread: runs the loop, checking cond every millisecond,
// until it holds or limit has passed.
WaitResult RunLoopUntil(const std::function<bool()>& cond,
                        std::chrono::nanoseconds limit = std::chrono::seconds(5),
                        std::string_view what = "the condition");

// Runs the default loop until w is ready or limit has passed.
WaitResult RunLoopUntilReady(core::runtime::Waitable& w,
                             std::chrono::nanoseconds limit = std::chrono::seconds(5));

// Runs the default loop until every spawned task has ended; the failure names those left.
WaitResult NoTasksLeft(std::chrono::nanoseconds limit = std::chrono::seconds(5));

}  // namespace qb::testing
