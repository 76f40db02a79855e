/*
 * Starts the child program as a real process, sends it signals, and judges it from outside by exit
 * code, elapsed time and what it wrote to standard error. Each test calls Start, which waits for
 * the child's ready line, then signals the child, waits for its exit and only then reads the error
 * file, so the text is complete. The child's two arguments choose how the shutdown event and the
 * clean-up hook behave.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/wait.h"

namespace qb::signals {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WaitFor;

// Built beside this test.
std::string ChildPath() {
  // Resolved through the running binary, so the child is found whatever the working directory is.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "termination_child")
      .string();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The real listener, the real 5.5-second limit and the real exit.
class TerminationProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& event_peer, const std::string& hook) {
    auto child =
        std::make_unique<ChildProcess>(std::vector<std::string>{ChildPath(), event_peer, hook},
                                       std::vector<std::string>{}, dir_ / "out", dir_ / "err");
    // The ChildProcess constructor truncates the file, so the ready line of an earlier child in
    // the same directory cannot satisfy this wait.
    bool ready = WaitFor([this] { return ReadWholeFile(dir_ / "out") == "ready\n"; }, 10s);
    EXPECT_TRUE(ready);
    return child;
  }
  std::string Err() { return ReadWholeFile(dir_ / "err"); }

  TempDir dir_;
};

TEST_F(TerminationProcessTest, HealthyPeersEndWithCodeZeroAtOnce) {
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::unique_ptr<ChildProcess> child = Start("answers", "clean");
    auto start = steady_clock::now();
    child->Signal(signal);
    EXPECT_EQ(child->WaitExit(10s), std::optional<int>(0));
    // Far below the 5.5-second limit, so a run that ended only by timeout would fail here.
    EXPECT_LT(steady_clock::now() - start, 2s);
    EXPECT_EQ(Count(Err(), "[event:sent] [extra:clean]\n"), 1U) << Err();
  }
}

// A second signal during the wait neither shortens nor lengthens it, and is not handled.
TEST_F(TerminationProcessTest, AHangingAPIIsAbandonedAfterTheLimitWhateverSignalsFollow) {
  std::unique_ptr<ChildProcess> child = Start("hangs", "clean");
  auto start = steady_clock::now();
  child->Signal(SIGTERM);
  // Well inside the wait, not waiting for anything in particular.
  std::this_thread::sleep_for(1s);
  child->Signal(SIGINT);
  EXPECT_EQ(child->WaitExit(15s), std::optional<int>(0));
  auto took = steady_clock::now() - start;
  // The clock was read before the signal was sent, so the measured time cannot fall short of the
  // child's own wait.
  EXPECT_GE(took, 5500ms);
  EXPECT_LT(took, 8s);
  // The shorter text matches an exit line for either signal; the next check ties the single line
  // to SIGTERM, the first one sent.
  EXPECT_EQ(Count(Err(), "exiting on"), 1U) << Err();
  EXPECT_EQ(Count(Err(), "exiting on terminated [event:timeout] [extra:clean]\n"), 1U) << Err();
}

TEST_F(TerminationProcessTest, TheShutdownEventGoesToTheAPI) {
  testing::ApiStandin::Options options;
  options.plain = true;
  testing::ApiStandin standin(options);
  ASSERT_TRUE(standin.Up()) << standin.Output();
  std::unique_ptr<ChildProcess> child = Start(standin.BaseUri() + "/api", "clean");
  child->Signal(SIGINT);
  EXPECT_EQ(child->WaitExit(10s), std::optional<int>(0));
  EXPECT_EQ(Count(Err(), "exiting on interrupt [event:sent] [extra:clean]\n"), 1U) << Err();
  std::vector<nlohmann::json> got = standin.Requests();
  // Must stop the test on a mismatch, since got[0] is read next.
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0]["target"], "/api/v2/events");
  EXPECT_EQ(got[0]["json"]["type"], "Agent Shutdown");
  EXPECT_EQ(got[0]["json"]["host"], 42);
  EXPECT_EQ(got[0]["json"]["message"],
            "qb-docdb-query 1.8.283 stopped: signal received (interrupt)");
}

}  // namespace
}  // namespace qb::signals
