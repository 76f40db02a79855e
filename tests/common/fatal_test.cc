#include "common/fatal.h"

#include <gtest/gtest.h>

namespace qb::common {
namespace {

TEST(FatallnDeathTest, WritesOneFatalLineAndExitsWithTheCode) {
  EXPECT_EXIT(
      Fatalln(3, "api-token flag required."), ::testing::ExitedWithCode(3),
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[FATAL\] pid\[[0-9]+\] api-token flag required\.)");
  // The pid form stays even at levels below INFO; DISABLED silences the line but not the exit.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kWarn);
        Fatalln(4, "bad proxy:", Error("unknown scheme ftp"));
      },
      ::testing::ExitedWithCode(4), R"(\[FATAL\] pid\[[0-9]+\] bad proxy: unknown scheme ftp)");
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalln(7, "x");
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace qb::common
