#include "log/log.h"

#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/memory_sink.h"

namespace qb::log {
namespace {

// Captures the process-wide writer's lines and restores level and writer afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Writer();
    sink_ = std::make_shared<testing::MemorySink>();
    SetWriter(std::make_shared<LineWriter>(sink_, 0));
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetLevel(kInfo);
    SetWriter(saved_);
  }
  std::vector<std::string> Lines() { return sink_->Lines(); }
  std::string Pid() { return std::to_string(::getpid()); }

  std::shared_ptr<LineWriter> saved_;
  std::shared_ptr<testing::MemorySink> sink_;
};

TEST_F(LogTest, FamiliesFollowTheirThresholdsAndPidRule) {
  struct Case {
    LogLevel level;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {kDisabled, {}},
      {kWarn, {"[WARN] w 1\n"}},
      {kInfo, {"[WARN] pid[P] w 1\n", "[INFO] pid[P] p\n"}},
      {kVerbose, {"[WARN] pid[P] w 1\n", "[INFO] pid[P] p\n"}},
      {kDebug, {"[DEBUG] pid[P] d true\n", "[WARN] pid[P] w 1\n", "[INFO] pid[P] p\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    SetUp();
    SetLevel(c.level);
    Debugln("d", true);
    Warnf("w %d", 1);
    Print("p");
    std::vector<std::string> want;
    for (std::string w : c.want) {
      size_t at = w.find("pid[P]");
      if (at != std::string::npos) {
        w.replace(at, 6, "pid[" + Pid() + "]");
      }
      want.push_back(w);
    }
    EXPECT_EQ(Lines(), want);
  }
}

TEST_F(LogTest, SourceLevelAddsTheCallerPlaceAndClampsToDebug) {
  SetLevel(42);
  EXPECT_EQ(CurrentLevel(), kDebug);
  Debugf("here");
  int line = __LINE__ - 1;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "log_test.cc:" + std::to_string(line) + ": [DEBUG] pid[" + Pid() + "] here\n");
  SetLevel(kInfo);
  Printf("again");
  EXPECT_EQ(Lines()[1], "[INFO] pid[" + Pid() + "] again\n");
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), kDisabled);
}

TEST_F(LogTest, PanicRaisesWhateverTheLevelAndWritesFromError) {
  SetLevel(kFatal);
  EXPECT_THROW(Panicf("boom %d", 1), core::runtime::Panic);
  EXPECT_TRUE(Lines().empty());
  SetLevel(kError);
  try {
    Panicln("boom", 2);
    FAIL() << "no panic";
  } catch (const core::runtime::Panic& p) {
    EXPECT_EQ(p.message(), "boom 2\n");
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"[FATAL] boom 2\n"});
}

TEST_F(LogTest, LineHeaderHasLocalDateAndTime) {
  SetWriter(std::make_shared<LineWriter>(sink_, kDate | kTime));
  Println("hello");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(Lines()[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] hello\n)")))
      << Lines()[0];
}

TEST(LogDeathTest, FatalEndsWithCodeOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Fatal("gone");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalf("bad %s", "thing"), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] bad thing)");
}

}  // namespace
}  // namespace qb::log
