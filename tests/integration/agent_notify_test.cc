// The agent under a service manager, played by the test: a notification socket of its own (by
// path and in the abstract namespace), the agent run as a real process against the stand-in API.
// What arrives, in which order, and how often the watchdog is fed.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify_socket.h"
#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/wait.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ApiStandin;
using testing::ChildProcess;
using testing::NotifySocket;

class AgentNotifyTest : public ::testing::Test {
 protected:
  // The agent with host 42 against the stand-in, its telemetry to a UDP port nobody reads.
  // watchdog_pid: "" leaves WATCHDOG_PID unset, "self" sets it to the agent's own pid (the shell
  // that starts it execs it, keeping its pid), anything else is passed as it stands.
  void startAgent(const std::string& notify_socket, const std::string& watchdog_usec,
                  const std::string& watchdog_pid) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC",
                                    "NOTIFY_SOCKET=" + notify_socket};
    if (!watchdog_usec.empty()) {
      env.push_back("WATCHDOG_USEC=" + watchdog_usec);
    }
    std::string preamble;
    if (watchdog_pid == "self") {
      preamble = "WATCHDOG_PID=$$; export WATCHDOG_PID; ";
    } else if (!watchdog_pid.empty()) {
      env.push_back("WATCHDOG_PID=" + watchdog_pid);
    }
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     preamble + "exec \"$0\" \"$@\"",
                                     testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"),
                                     "--config-file=" + (dir_ / "empty.conf"),
                                     "--api-token=tok",
                                     "--host-id=42",
                                     "--log-type=stderr",
                                     "--lock-dir=" + (dir_ / "locks"),
                                     "--api-uri=" + api_->BaseUri() + "/api",
                                     "--skip-certs=true",
                                     "--fetch-config=false",
                                     "--aggr-uri=127.0.0.1:9"};
    agent_ = std::make_unique<ChildProcess>(argv, env, dir_ / "agent.out", dir_ / "agent.err");
  }

  std::string log() const { return testing::ReadWholeFile(dir_ / "agent.err"); }

  void SetUp() override {
    std::ofstream(dir_ / "empty.conf") << "{}";
    api_ = std::make_unique<ApiStandin>();
    ASSERT_TRUE(api_->Up()) << api_->Output();
  }

  testing::TempDir dir_;
  std::unique_ptr<ApiStandin> api_;
  std::unique_ptr<ChildProcess> agent_;
};

const char kReady[] =
    "READY=1\nSTATUS=qb-docdb-query 1.8.283 running for host 42, sending to [127.0.0.1:9]";

// Readiness once, keep-alives at half the watchdog interval (or none when the watchdog is not
// the agent's), and STOPPING=1 as the last word when a termination signal arrives.
TEST_F(AgentNotifyTest, ReadyWatchdogStoppingInOrder) {
  struct Case {
    const char* name;
    bool abstract;
    std::string watchdog_usec;
    std::string watchdog_pid;
    seconds window;
    int min_watchdogs;  // in the window; generous either side of window / (interval / 2)
    int max_watchdogs;
  };
  const Case cases[] = {
      {"abstract, watchdog 2 s, fed every second", true, "2000000", "", seconds(5), 3, 7},
      {"path, watchdog 4 s for this pid, fed every 2 s", false, "4000000", "self", seconds(6), 2,
       4},
      {"path, no watchdog", false, "", "", seconds(3), 0, 0},
      {"abstract, watchdog of another pid", true, "2000000", "1", seconds(3), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket manager(c.abstract ? "" : dir_ / "notify.sock");
    ASSERT_TRUE(manager.Bound());
    startAgent(manager.Name(), c.watchdog_usec, c.watchdog_pid);

    // Keep-alives may come before readiness (start-up is watched too); readiness comes once.
    std::optional<std::string> got;
    int early_watchdogs = 0;
    while ((got = manager.Receive(seconds(20))) && *got == "WATCHDOG=1") {
      ++early_watchdogs;
    }
    ASSERT_EQ(got, kReady) << log();
    EXPECT_LE(early_watchdogs, 2) << log();

    int watchdogs = 0;
    const steady_clock::time_point end = steady_clock::now() + c.window;
    for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
      got = manager.Receive(std::chrono::duration_cast<milliseconds>(end - now));
      if (!got) {
        continue;
      }
      EXPECT_EQ(*got, "WATCHDOG=1");
      ++watchdogs;
    }
    EXPECT_GE(watchdogs, c.min_watchdogs);
    EXPECT_LE(watchdogs, c.max_watchdogs);

    agent_->Signal(SIGTERM);
    // A keep-alive already under way may still land; after STOPPING=1 nothing more does.
    while ((got = manager.Receive(seconds(10))) && *got == "WATCHDOG=1") {
    }
    EXPECT_EQ(got, "STOPPING=1") << log();
    EXPECT_EQ(agent_->WaitExit(seconds(10)), 0) << log();
    EXPECT_EQ(manager.Receive(milliseconds(200)), std::nullopt);
    agent_.reset();
  }
}

// A manager socket that is gone costs a WARN line, not the agent.
TEST_F(AgentNotifyTest, AGoneManagerIsWarnedAboutOnce) {
  startAgent(dir_ / "nobody.sock", "2000000", "");
  // Past start-up (the check-in and the start-up event arrived), then three keep-alives' worth
  // of time: still running, one warning.
  ASSERT_TRUE(testing::WaitFor([&] { return api_->Requests().size() >= 2 || !agent_->Running(); },
                               seconds(20)));
  EXPECT_FALSE(testing::WaitFor([&] { return !agent_->Running(); }, seconds(3))) << log();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->WaitExit(seconds(10)), 0) << log();
  const std::string text = "[WARN] pid[" + std::to_string(agent_->Pid()) +
                           "] can't notify the service manager: sendto " + (dir_ / "nobody.sock") +
                           ": No such file or directory";
  std::string l = log();
  size_t first = l.find(text);
  ASSERT_NE(first, std::string::npos) << l;
  EXPECT_EQ(l.find(text, first + 1), std::string::npos) << l;
}

}  // namespace
}  // namespace qb
