/*
 * Exercises the task status registry, from plain writes up to the watcher that notices silent
 * tasks. Reports made through a State become records in its Registry, stamped by the registry's
 * clock, and a subscriber receives each word as it was stored. The record tests set that clock by
 * hand through now_, while the time-out tests turn the real event loop and measure with
 * steady_clock, so the two times are unrelated. Tests that start a watcher exit its state before
 * they end, because the fixture then demands that no task is left.
 */
#include "taskstate/task_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "support/memory_sink.h"
#include "support/wait.h"

namespace qb::taskstate {
namespace {

using namespace std::chrono_literals;
using core::runtime::BlockOn;
using core::runtime::Task;
using core::ts::Ts;
using qb::testing::NoTasksLeft;
using qb::testing::RunLoopUntil;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// A registry on a clock the test sets, and the log captured line by line.
class TaskStateTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone but while registry_ still exists, so a watcher that
  // outlived its state's exit shows up here as a failure of the test that started it.
  void TearDown() override { EXPECT_TRUE(NoTasksLeft()); }

  // Matches a plain substring, so a text that ends in a task name also matches longer names
  // beginning with it. Tests that count lines need names that do not overlap this way.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  uint32_t now_ = 1000;
  // The clock reads now_ through this on each call, so a test moves time simply by assigning now_.
  Registry registry_{[this] { return Ts(now_); }};
  testing::LogCapture log_{log::kDebug};
};

// "Exited" is the one word the registry rewrites, and the result depends on the status already
// stored: nothing, OK, Started or ExitedOK give ExitedOK, Warn or ExitedWarn give ExitedWarn, and
// the rest give a bare Exited. The match is exact, so lower-case "ok" counts as an unknown word.
TEST_F(TaskStateTest, ExitedIsMappedFromTheStoredStatus) {
  struct Case {
    std::vector<std::string> before;  // the writes before the exit
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"Exited"}, "ExitedOK"},  // stored as ExitedOK
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},  // stored as ExitedWarn
      {{"Error"}, "Exited"},
      {{"Unfinished"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},  // stored as Exited
      {{"ok"}, "Exited"},
      {{"Whatever"}, "Exited"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case means that its first write finds no earlier record; a shared name
    // would carry the previous case's status into the mapping.
    std::string name = "task" + std::to_string(n++);
    SCOPED_TRACE(::testing::PrintToString(c.before));
    for (const std::string& status : c.before) {
      registry_.Update(name, status, "x");
    }
    EXPECT_EQ(registry_.Update(name, "Exited", ""), c.want);
    EXPECT_EQ(registry_.getState(name), c.want);
  }
  // Other words are stored as given.
  EXPECT_EQ(registry_.Update("free", "Anything", "e"), "Anything");
}

TEST_F(TaskStateTest, EveryWriteReplacesTheRecordAndStampsIt) {
  EXPECT_EQ(registry_.getState("SendLoop"), "");
  EXPECT_EQ(registry_.Find("SendLoop"), std::nullopt);
  registry_.Update("SendLoop", "Warn", "slow");
  now_ = 1060;
  // Repeats the status with an empty event 60 seconds later. The record must still change: the
  // event is cleared rather than kept as "slow", and the stamp moves from 1000 to 1060.
  registry_.Update("SendLoop", "Warn", "");
  std::optional<AgentTaskStatus> rec = registry_.Find("SendLoop");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Name, "SendLoop");
  EXPECT_EQ(rec->Status, "Warn");
  EXPECT_EQ(rec->Event, "");
  EXPECT_EQ(rec->Ts, Ts(1060));

  registry_.Update("A", "OK", "");
  std::vector<AgentTaskStatus> all = registry_.Statuses();
  ASSERT_EQ(all.size(), 2u);
  // "A" was written last but comes first, so the list is ordered by name and not by time of
  // writing.
  EXPECT_EQ(all[0].Name, "A");
  EXPECT_EQ(all[1].Name, "SendLoop");
}

TEST_F(TaskStateTest, ReportsFollowTheTaskLifecycle) {
  struct Case {
    std::string name;
    std::function<void(State&)> run;
    std::vector<std::string> words;  // what the callback received, in order
    std::string event;               // the final record's event
  };
  // The final event is empty wherever Exit comes last, because the exit replaces the whole record,
  // including the message of an earlier Warn or Error. In "warn, ok, exit" the Ok overwrites the
  // Warn, so the exit maps to ExitedOK.
  const std::vector<Case> cases = {
      {"exit", [](State& s) { s.Exit(); }, {"ExitedOK"}, ""},
      {"warn then exit",
       [](State& s) {
         s.Warn("w");
         s.Exit();
       },
       {"Warn", "ExitedWarn"},
       ""},
      {"error then exit",
       [](State& s) {
         s.Error("e");
         s.Exit();
       },
       {"Error", "Exited"},
       ""},
      {"unfinished then exit",
       [](State& s) {
         s.Unfinished("u");
         s.Exit();
       },
       {"Unfinished", "Exited"},
       ""},
      {"warn, ok, exit",
       [](State& s) {
         s.Warn("w");
         s.Ok();
         s.Exit();
       },
       {"Warn", "OK", "ExitedOK"},
       ""},
      {"cond ok false", [](State& s) { s.CondOk(false); }, {"Error"}, ""},
      {"cond ok true", [](State& s) { s.CondOk(true); }, {"OK"}, ""},
      {"warn keeps its message", [](State& s) { s.Warn("queue full"); }, {"Warn"}, "queue full"},
      {"unfinished keeps its message",
       [](State& s) { s.Unfinished("half done"); },
       {"Unfinished"},
       "half done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<State> state = registry_.Start("T " + c.name);
    EXPECT_EQ(state->Get(), "Started");
    std::vector<std::string> words;
    // Subscribing after Start means the callback misses "Started", which is why no case lists it.
    state->Subscribe([&words](std::string_view w) { words.emplace_back(w); });
    c.run(*state);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(state->Get(), c.words.back());
    EXPECT_EQ(registry_.Find(state->Name())->Event, c.event);
  }
  // Only the first case's name contains this text; "T warn then exit" has other words after the T.
  EXPECT_EQ(LinesWith("checkin start for T exit").size(), 1u);
}

TEST_F(TaskStateTest, AReportAfterExitIsAProgrammingError) {
  std::shared_ptr<State> state = registry_.Start("GetApiTraffic");
  state->Exit();
  // Moves the clock so that a refused report which still wrote its record would be noticed: the
  // stamp would read 2000 instead of the 1000 left by the first exit.
  now_ = 2000;
  struct Case {
    std::function<void()> report;
    std::string message;
  };
  // The message carries the word as reported, so a second exit reads "Exited" and not the mapped
  // "ExitedOK", and CondOk(false) appears as "Error".
  const std::vector<Case> cases = {
      {[&] { state->Exit(); }, "checkin Exited for exited GetApiTraffic"},
      {[&] { state->Ok(); }, "checkin OK for exited GetApiTraffic"},
      {[&] { state->CondOk(false); }, "checkin Error for exited GetApiTraffic"},
      {[&] { state->Warn("w"); }, "checkin Warn for exited GetApiTraffic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.report();
      ADD_FAILURE() << "no failure raised";
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
  EXPECT_EQ(registry_.Find("GetApiTraffic")->Status, "ExitedOK");
  EXPECT_EQ(registry_.Find("GetApiTraffic")->Ts, Ts(1000));
}

// The yield makes the task suspend once, so the failure is thrown in a resumed coroutine and the
// guard has to work from there. The raw pointers stay valid because the caller blocks until the
// task has finished.
Task<void> failingTask(Registry* registry, std::vector<std::string>* words) {
  std::shared_ptr<State> state = registry->Start("failing");
  state->Subscribe([words](std::string_view w) { words->emplace_back(w); });
  ExitGuard exit_guard(state);
  co_await core::runtime::Yield();
  state->Ok();
  throw Panic("unsupported type code x");
}

TEST_F(TaskStateTest, ExitGuardRecordsAFailureAndLetsItContinue) {
  std::vector<std::string> words;
  try {
    BlockOn(failingTask(&registry_, &words));
    ADD_FAILURE() << "the failure did not come through";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unsupported type code x");
  }
  // "OK" is the task's own report. The guard adds "Error" for the failure and then exits; with
  // Error stored, that exit maps to "Exited" rather than "ExitedOK".
  EXPECT_EQ(words, (std::vector<std::string>{"OK", "Error", "Exited"}));
  EXPECT_EQ(registry_.Find("failing")->Status, "Exited");
  EXPECT_EQ(registry_.Find("failing")->Event, "");
}

TEST_F(TaskStateTest, ExitGuardOnEveryWayOut) {
  { ExitGuard guard(registry_.Start("normal")); }
  EXPECT_EQ(registry_.getState("normal"), "ExitedOK");

  // Already exited when a failure unwinds: the original failure is the one that comes out.
  std::shared_ptr<State> state = registry_.Start("exited then failed");
  // The guard must not raise its own failure here: an exception leaving a destructor during
  // unwinding ends the process through std::terminate.
  EXPECT_THROW(
      {
        ExitGuard guard(state);
        state->Exit();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(registry_.getState("exited then failed"), "ExitedOK");

  // Already exited at a normal end: the guard's Exit is the second one.
  std::shared_ptr<State> twice = registry_.Start("exited twice");
  // The inner braces end the guard's life inside the try, so the failure raised by its destructor
  // can be caught. In the expected message, the second "exited" is already part of the task's
  // name.
  try {
    {
      ExitGuard guard(twice);
      twice->Exit();
    }
    ADD_FAILURE() << "the second exit raised nothing";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "checkin Exited for exited exited twice");
  }
}

// What a state's callback saw; shared with the callback, which a watcher may still call if a
// test ends early.
struct Seen {
  std::vector<std::string> words;
  // Filled together with words, so at[i] is the time when words[i] arrived.
  std::vector<steady_clock::time_point> at;
};

std::shared_ptr<Seen> Watch(State& state) {
  auto seen = std::make_shared<Seen>();
  state.Subscribe([seen](std::string_view w) {
    seen->words.emplace_back(w);
    seen->at.push_back(steady_clock::now());
  });
  return seen;
}

TEST_F(TaskStateTest, SilenceWritesTimeoutOncePerSpellAndWarnsOncePerMinute) {
  const nanoseconds timeout = 40ms;
  // Taken before the watcher starts, so the measured silence can only come out longer than the
  // real one, and the lower bound on it holds on a slow machine too.
  auto start = steady_clock::now();
  std::shared_ptr<State> state = registry_.StartWithTimeout("SendLoop", timeout);
  std::shared_ptr<Seen> seen = Watch(*state);
  const std::vector<std::string>& words = seen->words;

  ASSERT_TRUE(RunLoopUntil([&] { return words.size() == 1; }));
  EXPECT_EQ(words[0], "Timeout");
  EXPECT_GE(seen->at[0] - start, timeout);
  EXPECT_EQ(state->Get(), "Timeout");

  // Still silent over several more checks: no second "Timeout".
  ASSERT_TRUE(RunLoopUntil([&] { return steady_clock::now() - seen->at[0] > 4 * timeout; }));
  EXPECT_EQ(words.size(), 1u);

  // A report re-arms the watcher; the next spell writes "Timeout" again, but within the same
  // minute logs no second warning.
  auto ok_at = steady_clock::now();
  state->Ok();
  ASSERT_TRUE(RunLoopUntil([&] { return words.size() == 3; }));
  EXPECT_EQ(words[1], "OK");
  EXPECT_EQ(words[2], "Timeout");
  EXPECT_GE(seen->at[2] - ok_at, timeout);
  // Counted after the second "Timeout" was written, so the single line shows that the limit on
  // warnings spans silent spells and is not reset by a report.
  EXPECT_EQ(LinesWith("[WARN]").size(), 1u);
  EXPECT_EQ(LinesWith("checkin timeout for SendLoop").size(), 1u);

  state->Exit();
  EXPECT_EQ(words.back(), "Exited");
}

// With a time-out of 30ms this sleeps for 20ms and then spins until 35ms after the report. The
// watcher, due at about 30ms, cannot run before the spin ends, so it never sees the report while
// it is still recent. A second "Timeout" therefore depends on the report itself having opened a
// new spell.
Task<void> reportOkThenHoldTheLoop(std::shared_ptr<State> state, nanoseconds timeout) {
  state->Ok();
  auto reported = steady_clock::now();
  co_await core::runtime::SleepFor(timeout - 10ms);
  // Holds the loop across the watcher's wake-up, as a busy host would, so that the watcher next
  // looks more than a time-out after this report.
  while (steady_clock::now() < reported + timeout + 5ms) {
  }
}

TEST_F(TaskStateTest, AReportRightAfterACheckStartsANewSilentSpell) {
  const nanoseconds timeout = 30ms;
  std::shared_ptr<State> state = registry_.StartWithTimeout("SendEvents", timeout);
  auto seen = std::make_shared<Seen>();
  // The callback is held by the state, so a shared pointer in it would form a cycle and keep the
  // state alive for good.
  std::weak_ptr<State> weak = state;
  state->Subscribe([seen, weak, timeout](std::string_view w) {
    seen->words.emplace_back(w);
    // The word is added before this check, so only the first "Timeout" starts the reporting task;
    // the second one must not start another.
    if (w == "Timeout" && seen->words.size() == 1) {
      // Runs on the next turn of the loop, just after the watcher has gone back to sleep.
      core::runtime::Spawn("report", reportOkThenHoldTheLoop(weak.lock(), timeout));
    }
  });
  ASSERT_TRUE(RunLoopUntil([&] { return seen->words.size() == 3; }));
  EXPECT_EQ(seen->words, (std::vector<std::string>{"Timeout", "OK", "Timeout"}));
  state->Exit();
}

TEST_F(TaskStateTest, WarningRepeatsWhileTheSilenceLasts) {
  // Shortens the interval from a minute so that several warnings fit into the test. The status
  // word is still written once, which shows that repeated warnings do not repeat the write.
  registry_.SetWarnIntervalForTest(30ms);
  std::shared_ptr<State> state = registry_.StartWithTimeout("GetApiTraffic", 10ms);
  std::shared_ptr<Seen> seen = Watch(*state);
  ASSERT_TRUE(
      RunLoopUntil([&] { return LinesWith("checkin timeout for GetApiTraffic").size() >= 3; }));
  EXPECT_EQ(seen->words, std::vector<std::string>{"Timeout"});
  state->Exit();
}

TEST_F(TaskStateTest, NoWatcherWithoutAPositiveTimeout) {
  for (nanoseconds timeout : {nanoseconds(0), nanoseconds(-1s)}) {
    std::shared_ptr<State> state = registry_.StartWithTimeout("NoTimeout", timeout);
    // Checked before the loop turns, so even a watcher that would end at its first step is caught.
    EXPECT_TRUE(core::runtime::Loop::Default().LiveTaskNames().empty());
    BlockOn(core::runtime::SleepFor(5ms));
    EXPECT_EQ(state->Get(), "Started");
    state->Exit();
  }
}

TEST(DefaultRegistryTest, FreeFunctionsShareOneRegistry) {
  std::shared_ptr<State> state = Start("default registry test");
  EXPECT_EQ(getState("default registry test"), "Started");
  EXPECT_EQ(Update("default registry test", "Exited", ""), "ExitedOK");
  // The update went through the free function and not through the state, so Get must read the
  // shared registry's record and not a copy of its own.
  EXPECT_EQ(state->Get(), "ExitedOK");
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace qb::taskstate
