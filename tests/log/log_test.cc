/*
 * Sends lines through the free functions, the Logger value and LineWriter into a sink that keeps
 * them in memory, and compares the exact text. The level and the writer are process-wide state, so
 * the fixture sets both before each test. With no header flags a line starts at its tag, unless
 * the level adds the caller's place. Calls that end the process run in death tests, which look at
 * the exit code and at standard error instead.
 */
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
  // Expected lines stand in call order: debug, warn, print. P stands for the pid, known only at
  // run time. At kWarn the warning has no pid part; from kInfo upward each line has one.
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
        // Six is the length of "pid[P]", so only the marker is replaced and the rest of the line
        // stays.
        w.replace(at, 6, "pid[" + Pid() + "]");
      }
      want.push_back(w);
    }
    EXPECT_EQ(Lines(), want);
  }
}

TEST_F(LogTest, SourceLevelAddsTheCallerPlaceAndClampsToDebug) {
  // A level above the range is stored as kDebug but still turns on the caller's place.
  SetLevel(42);
  EXPECT_EQ(CurrentLevel(), kDebug);
  // Has to stay right above the __LINE__ - 1 statement that records its line number.
  Debugf("here");
  int line = __LINE__ - 1;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0],
            "log_test.cc:" + std::to_string(line) + ": [DEBUG] pid[" + Pid() + "] here\n");
  // Going back to a lower level must take the place out of the header again.
  SetLevel(kInfo);
  Printf("again");
  EXPECT_EQ(Lines()[1], "[INFO] pid[" + Pid() + "] again\n");
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), kDisabled);
}

TEST_F(LogTest, PanicRaisesWhateverTheLevelAndWritesFromError) {
  // At kFatal the exception is still thrown but nothing is written; from kError on, the same call
  // also writes its line.
  SetLevel(kFatal);
  EXPECT_THROW(Panicf("boom %d", 1), core::base::Panic);
  EXPECT_TRUE(Lines().empty());
  SetLevel(kError);
  try {
    Panicln("boom", 2);
    FAIL() << "no panic";
  } catch (const core::base::Panic& p) {
    // The exception's message keeps the newline that the ln form adds.
    EXPECT_EQ(p.message(), "boom 2\n");
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"[FATAL] boom 2\n"});
}

TEST_F(LogTest, LineHeaderHasLocalDateAndTime) {
  // Only the writer is replaced; it shares the fixture's sink, so Lines still sees the output.
  SetWriter(std::make_shared<LineWriter>(sink_, kDate | kTime));
  Println("hello");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      Lines()[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[INFO\] pid\[\d+\] hello\n)")))
      << Lines()[0];
}

TEST_F(LogTest, LoggerValueForwardsEveryFamily) {
  SetLevel(kDebug);
  const Logger logger;
  logger.Debug("a", 1);
  logger.Debugln("b", 2);
  logger.Debugf("c %d", 3);
  logger.Warn("d");
  logger.Warnln("e");
  logger.Warnf("f");
  logger.Print("g");
  logger.Println("h");
  logger.Printf("i");
  EXPECT_THROW(logger.Panic("j"), core::base::Panic);
  EXPECT_THROW(logger.Panicln("k"), core::base::Panic);
  EXPECT_THROW(logger.Panicf("l"), core::base::Panic);
  std::vector<std::string> want;
  for (const char* line :
       {"[DEBUG] a1\n", "[DEBUG] b 2\n", "[DEBUG] c 3\n", "[WARN] d\n", "[WARN] e\n", "[WARN] f\n",
        "[INFO] g\n", "[INFO] h\n", "[INFO] i\n", "[FATAL] j\n", "[FATAL] k\n", "[FATAL] l\n"}) {
    std::string w = line;
    // Inserts the pid after the tag and its space: in "[WARN] d" the bracket is at 5, so the text
    // goes in at 7.
    w.insert(w.find(']') + 2, "pid[" + Pid() + "] ");
    want.push_back(w);
  }
  EXPECT_EQ(Lines(), want);
}

TEST_F(LogTest, LineWriterPlainFormsIgnoreTheLevelAndCarryNoTag) {
  // With everything disabled the free functions would write nothing, yet all four calls on the
  // writer must still produce a line.
  SetLevel(kDisabled);
  LineWriter& w = *Writer();
  w.Print(SourcePlace::Here(), "a", "b");
  w.Println(SourcePlace::Here(), "c", 1);
  w.Printf("d %q", "e");
  try {
    w.Panicln(SourcePlace::Here(), "f");
    FAIL() << "no panic";
  } catch (const core::base::Panic& p) {
    EXPECT_EQ(p.message(), "f\n");
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{"ab\n", "c 1\n", "d \"e\"\n", "f\n"}));
}

// Each statement runs in a child process, so the level set there does not leak into other tests.
// Disabling the log silences the message, hence the empty pattern, but the exit code stays 1.
TEST(LogDeathTest, FatalEndsWithCodeOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Fatal("gone");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatalf("bad %s", "thing"), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] bad thing)");
  // A digit directly before the text means the header is followed by no tag and no pid.
  EXPECT_EXIT(
      {
        SetLevel(kDisabled);
        Writer()->Fatalln(SourcePlace::Here(), "plain", "line");
      },
      ::testing::ExitedWithCode(1), "[0-9] plain line\n$");
  EXPECT_EXIT(Logger().Fatal("through", "logger"), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] throughlogger)");
}

}  // namespace
}  // namespace qb::log
