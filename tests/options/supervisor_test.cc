#include "options/supervisor.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace qb::options {
namespace {

TEST(IsSupervisorChildTest, OnlyANonEmptyValueCounts) {
  struct Case {
    std::optional<std::string> value;
    bool child;
  };
  const std::vector<Case> cases = {{std::nullopt, false}, {"", false}, {"1", true}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("__QB_SUPERVISOR", c.value->c_str(), 1);
    } else {
      ::unsetenv("__QB_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.child);
  }
  ::unsetenv("__QB_SUPERVISOR");
}

// The one-time line needs a process whose first call is this test's, hence a fresh one.
TEST(IsSupervisorChildDeathTest, LogsItsAnswerOnceAtDebug) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        ::setenv("__QB_SUPERVISOR", "1", 1);
        log::SetLevel(log::kDebug);
        IsSupervisorChild();
        IsSupervisorChild();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9/]{10} [0-9:]{8} \\[DEBUG\\] pid\\[[0-9]+\\] IsSupervisorChild true\n$");
  // Below DEBUG the line is not written, and the first call has still used up its chance.
  EXPECT_EXIT(
      {
        ::unsetenv("__QB_SUPERVISOR");
        IsSupervisorChild();
        log::SetLevel(log::kDebug);
        IsSupervisorChild();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace qb::options
