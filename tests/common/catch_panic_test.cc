#include "common/catch_panic.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/panic.h"

// Outside any namespace and with external linkage, so that the test binary (built with its
// symbols exported) names it in the stack of the failure.
[[noreturn]] __attribute__((noinline)) void qbRaiseFromDeepInside() {
  throw qb::Panic("report on an exited task state");
}

namespace qb::common {
namespace {

// The main task as the agent arranges it: its body inside a catch-all that hands over to
// CatchPanic.
template <class F>
void mainTask(F body) {
  try {
    body();
  } catch (...) {
    CatchPanic();
  }
}

TEST(CatchPanicDeathTest, EndsWithCode125AndOneFatalLine) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string line;  // what follows "[FATAL] pid[N] " up to the stack
  };
  const std::vector<Case> cases = {
      {"our own unexpected failure", [] { qbRaiseFromDeepInside(); },
       "PANIC: report on an exited task state stack:\n.*qbRaiseFromDeepInside"},
      {"a library exception", [] { throw std::out_of_range("vector::_M_range_check"); },
       "PANIC: vector::_M_range_check stack:\n"},
      {"anything else thrown", [] { throw 42; }, "PANIC: unknown failure stack:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(mainTask(c.raise), ::testing::ExitedWithCode(125),
                R"(^[0-9/]{10} [0-9:]{8} \[FATAL\] pid\[[0-9]+\] )" + c.line);
  }
}

TEST(CatchPanicDeathTest, DisabledLevelSilencesTheLineButNotTheExit) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        mainTask([] { throw Panic("quiet"); });
      },
      ::testing::ExitedWithCode(125), "^$");
}

TEST(CatchPanicTest, DoesNothingWhenNoFailureIsUnwinding) {
  CatchPanic();
  bool ran = false;
  mainTask([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qb::common
