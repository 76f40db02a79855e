/*
 * Runs the termination handler against a fake event sender and a fake clean-up hook, and checks
 * the exit code, the time taken and the closing log line. Terminate builds a handler from the two
 * fakes, calls it directly with a signal number and blocks until it ends, so no real signal is
 * raised. The fakes write what they receive into shared vectors, and those told to hang wait on
 * one shared event that is set in TearDown. A separate test checks the step recorder on its own.
 */
#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/panic.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "log/log.h"
#include "support/memory_sink.h"
#include "support/wait.h"

namespace qb::signals {
namespace {

using namespace std::chrono_literals;
using core::runtime::BlockOn;
using core::runtime::Event;
using core::runtime::Task;
using qb::testing::RunLoopUntil;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// kAnswers lets the send finish at once; kHangs keeps it waiting on release_, which the handler
// has to give up on at its limit.
enum class EventPeer { kAnswers, kHangs };

// Each value leads to a different [extra:...] tag in the closing line, except kNone, which gives
// no hook and so no such tag.
enum class Hook {
  kNone,
  kClean,
  kDirty,
  kPanics,
  kHangsAfterRecording,  // records "sendToAggrExited", then waits for ever
  kHangsBeforeRecording,
  kHangsWithFailingTextForm,
};

// The shutdown-event peer and the clean-up hook as the test wants them to behave, with the log
// captured. Whatever hangs is released at the end, so no task outlives the test.
class TerminationTest : public ::testing::Test {
 protected:
  // Long enough that a loaded machine finishes the healthy cases well inside it.
  static constexpr nanoseconds kLimit = 1s;

  void SetUp() override {
    saved_writer_ = log::Writer();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
    log::SetLevel(log::kInfo);
  }
  void TearDown() override {
    // The event must be set before waiting for the loop to empty, since hung senders and hooks end
    // only through it. The writer is restored last, so anything these tasks still log goes to the
    // sink.
    release_->Set();
    EXPECT_TRUE(
        RunLoopUntil([] { return core::runtime::Loop::Default().LiveTaskNames().empty(); }));
    log::SetWriter(saved_writer_);
  }

  // The lambda uses the fixture's members when called, but the coroutine it starts is static and
  // holds its own shared pointers, so a suspended send depends on neither the lambda nor the
  // fixture.
  ShutdownEventSender Sender(EventPeer peer) {
    return [this, peer](std::string message) {
      return sendEvent(messages_, peer, release_, std::move(message));
    };
  }
  static Task<void> sendEvent(std::shared_ptr<std::vector<std::string>> messages, EventPeer peer,
                              std::shared_ptr<Event> release, std::string message) {
    // Stored before the possible wait, so a hanging peer still shows what it was sent.
    messages->push_back(std::move(message));
    if (peer == EventPeer::kHangs) {
      co_await release->Wait();
    }
  }

  CleanupHook MakeHook(Hook hook) {
    if (hook == Hook::kNone) {
      return nullptr;
    }
    return [this, hook](int signal, std::shared_ptr<Step> step) {
      return cleanup(hook_signals_, release_, hook, signal, std::move(step));
    };
  }
  static Task<bool> cleanup(std::shared_ptr<std::vector<int>> seen, std::shared_ptr<Event> release,
                            Hook hook, int signal, std::shared_ptr<Step> step) {
    seen->push_back(signal);
    // Recording "ticker" first gives a later step something to replace: a hook that hangs after
    // "sendToAggrExited" must report that name and not "ticker". Skipping it leaves the step
    // empty, which is reported as <nil>.
    if (hook != Hook::kHangsBeforeRecording) {
      step->RecordValue([] { return std::string("ticker"); });
    }
    // The first three cases finish the hook here by result or exception. The others break out and
    // reach the wait below.
    switch (hook) {
      case Hook::kClean:
        co_return true;
      case Hook::kDirty:
        co_return false;
      case Hook::kPanics:
        throw Panic("close of closed channel");
      case Hook::kHangsAfterRecording:
        step->Record("sendToAggrExited");
        break;
      case Hook::kHangsBeforeRecording:
        break;
      case Hook::kHangsWithFailingTextForm:
        // The lambda throws when its text is asked for, while the hook itself goes on to hang. The
        // expected tag is therefore [extra:timeout:panic], unlike the plain [extra:panic] of a
        // hook that throws.
        step->RecordValue([]() -> std::string { throw Panic("no text form"); });
        break;
      case Hook::kNone:
        break;
    }
    // Released only in TearDown, long after the closing line was written, so the true returned
    // next cannot affect the checked tags.
    co_await release->Wait();
    co_return true;
  }

  // Exit codes are kept as a list so that a missing or repeated call to exit shows up as well as a
  // wrong code.
  struct Outcome {
    std::vector<int> exit_codes;
    nanoseconds took{};
  };
  Outcome Terminate(int signal, EventPeer peer, Hook hook) {
    Outcome out;
    HandlerOptions options;
    options.limit = kLimit;
    // Stands in for ending the process, so the test survives and can inspect the code. It refers
    // to the local result, which outlives the handler declared below it.
    options.exit = [&out](int code) { out.exit_codes.push_back(code); };
    core::signals::Handler handler =
        MakeHandler(Sender(peer), "qb-docdb-query", "1.8.283", MakeHook(hook), options);
    // The clock starts after the handler is built, so just the handling itself is measured.
    auto start = steady_clock::now();
    BlockOn(handler(signal));
    out.took = steady_clock::now() - start;
    return out;
  }

  std::vector<std::string> Lines() { return sink_->Lines(); }
  // An INFO line as the logger writes it without date and time.
  static std::string Info(const std::string& text) {
    return "[INFO] pid[" + std::to_string(::getpid()) + "] " + text + "\n";
  }

  std::shared_ptr<std::vector<std::string>> messages_ =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<int>> hook_signals_ = std::make_shared<std::vector<int>>();
  std::shared_ptr<Event> release_ = std::make_shared<Event>();
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<log::LineWriter> saved_writer_;
};

TEST_F(TerminationTest, ClosingLineTagsSayHowTheEventAndTheCleanUpWent) {
  // Tags are compared to the last character. Without a hook the expected text is "[event:sent] "
  // with its trailing space, because the space belongs to the event part and nothing follows it.
  struct Case {
    const char* name;
    EventPeer peer;
    Hook hook;
    std::string tags;
    bool waits_for_limit;
  };
  const std::vector<Case> cases = {
      {"healthy", EventPeer::kAnswers, Hook::kClean, "[event:sent] [extra:clean]", false},
      {"hook not clean", EventPeer::kAnswers, Hook::kDirty, "[event:sent] [extra:dirty]", false},
      {"no hook", EventPeer::kAnswers, Hook::kNone, "[event:sent] ", false},
      {"API hangs", EventPeer::kHangs, Hook::kClean, "[event:timeout] [extra:clean]", true},
      {"API hangs, no hook", EventPeer::kHangs, Hook::kNone, "[event:timeout] ", true},
      {"forwarder never ends", EventPeer::kAnswers, Hook::kHangsAfterRecording,
       "[event:sent] [extra:timeout:sendToAggrExited]", true},
      {"hook stuck before its first step", EventPeer::kAnswers, Hook::kHangsBeforeRecording,
       "[event:sent] [extra:timeout:<nil>]", true},
      {"step without a text form", EventPeer::kAnswers, Hook::kHangsWithFailingTextForm,
       "[event:sent] [extra:timeout:panic]", true},
      {"both stuck", EventPeer::kHangs, Hook::kHangsAfterRecording,
       "[event:timeout] [extra:timeout:sendToAggrExited]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case means the last line, and the check that there is one, cannot be met
    // by an earlier case. Hung tasks from earlier cases stay suspended until TearDown.
    sink_ = std::make_shared<testing::MemorySink>();
    log::SetWriter(std::make_shared<log::LineWriter>(sink_, 0));
    Outcome out = Terminate(SIGTERM, c.peer, c.hook);
    EXPECT_EQ(out.exit_codes, std::vector<int>{0});
    std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Info("qb-docdb-query version 1.8.283 exiting on terminated " + c.tags));
    // A stuck sender or hook must use up the full limit of 1 s, and a healthy pair must finish
    // before it. Even the slow cases have to end within 3 s, which leaves room for a loaded
    // machine.
    if (c.waits_for_limit) {
      EXPECT_GE(out.took, kLimit);
    } else {
      EXPECT_LT(out.took, kLimit);
    }
    EXPECT_LT(out.took, kLimit + 2s);
  }
}

TEST_F(TerminationTest, EachSignalIsNamedInTheEventAndTheClosingLine) {
  struct Case {
    int signal;
    std::string description;
  };
  const std::vector<Case> cases = {
      {SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGTERM, "terminated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Cleared in place because the fakes share these same vectors. The comparisons below then
    // demand exactly one event and one hook call for each signal. The sink is not reset, so the
    // closing line is read from the back.
    messages_->clear();
    hook_signals_->clear();
    Outcome out = Terminate(c.signal, EventPeer::kAnswers, Hook::kClean);
    EXPECT_EQ(*messages_, std::vector<std::string>{"qb-docdb-query 1.8.283 stopped: signal "
                                                   "received (" +
                                                   c.description + ")"});
    EXPECT_EQ(*hook_signals_, std::vector<int>{c.signal});
    EXPECT_EQ(Lines().back(), Info("qb-docdb-query version 1.8.283 exiting on " + c.description +
                                   " [event:sent] [extra:clean]"));
  }
}

TEST_F(TerminationTest, AFailingHookIsLoggedAndTheExitGoesOn) {
  Outcome out = Terminate(SIGTERM, EventPeer::kAnswers, Hook::kPanics);
  EXPECT_EQ(out.exit_codes, std::vector<int>{0});
  std::vector<std::string> lines = Lines();
  // The panic is logged first and the closing line second; exit code 0 shows that the exception
  // did not stop the shutdown.
  ASSERT_EQ(lines.size(), 2U);
  // The line ends in the stack trace: compare up to its header.
  std::string head = Info("EXIT CLEANUP PANIC: close of closed channel\nstack:");
  // Info ends its text with a newline, but in the real line the trace follows the header, so that
  // newline is dropped before comparing.
  head.pop_back();
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  // One character beyond the header could be just a line break, so more than that is required as
  // proof of a trace.
  EXPECT_GT(lines[0].size(), head.size() + 1) << "the stack trace is missing";
  EXPECT_EQ(
      lines[1],
      Info("qb-docdb-query version 1.8.283 exiting on terminated [event:sent] [extra:panic]"));
}

// An unused step reads <nil>, and each record replaces the one before instead of adding to it. The
// timeout tags in the closing line rely on both.
TEST(StepTest, NamesTheLastRecordedStep) {
  Step step;
  EXPECT_EQ(step.Text(), "<nil>");
  step.RecordValue([] { return std::string("ticker"); });
  EXPECT_EQ(step.Text(), "ticker");
  step.Record("sendToAggrExited");
  EXPECT_EQ(step.Text(), "sendToAggrExited");
}

}  // namespace
}  // namespace qb::signals
