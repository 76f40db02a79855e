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

// The readiness message: the health line as it stands after the first check-in, which comes
// before readiness. The forwarder may not have chosen its address yet.
const char kReadyPrefix[] = "READY=1\nSTATUS=qb-docdb-query 1.8.283, host 42: checked in ";
const char kStatusPrefix[] = "STATUS=qb-docdb-query 1.8.283, host 42: checked in ";
const char kOverUdp[] = "; aggregator over UDP 127.0.0.1:9";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Readiness once with the health line, keep-alives at half the watchdog interval (or none when
// the watchdog is not the agent's), a status update only when the line changed (the forwarder's
// choice, the loop's first check-in), and STOPPING=1 as the last word when a termination signal
// arrives.
TEST_F(AgentNotifyTest, ReadyStatusWatchdogStoppingInOrder) {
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
    ASSERT_TRUE(got && startsWith(*got, kReadyPrefix)) << got.value_or("(nothing)") << log();
    EXPECT_LE(early_watchdogs, 2) << log();
    std::string status = got->substr(std::string("READY=1\n").size());

    int watchdogs = 0;
    int updates = 0;
    const steady_clock::time_point end = steady_clock::now() + c.window;
    for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
      got = manager.Receive(std::chrono::duration_cast<milliseconds>(end - now));
      if (!got) {
        continue;
      }
      if (*got == "WATCHDOG=1") {
        ++watchdogs;
        continue;
      }
      EXPECT_TRUE(startsWith(*got, kStatusPrefix)) << *got;
      EXPECT_NE(*got, status) << "an update that changes nothing";
      status = *got;
      ++updates;
    }
    EXPECT_GE(watchdogs, c.min_watchdogs);
    EXPECT_LE(watchdogs, c.max_watchdogs);
    // The forwarder's choice, start-up's check-in and the first tick's (the status names the
    // second of the last check-in, so on a slow machine, where the two fall in different
    // seconds, both show), and the next one when the window holds its due second: a check-in a
    // minute otherwise. An update every second would be six.
    EXPECT_LE(updates, 4);
    EXPECT_TRUE(endsWith(status, kOverUdp)) << status;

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

// A refused token: ready all the same (the agent keeps trying), and the health line says since
// when check-ins fail and why, without the token.
TEST_F(AgentNotifyTest, StatusTellsWhyCheckinsFail) {
  ApiStandin::Options refusing;
  refusing.rules = R"([{"method": "POST", "path": "/v2/hosts/42/agents/*", "status": 401}])";
  api_ = std::make_unique<ApiStandin>(refusing);
  ASSERT_TRUE(api_->Up()) << api_->Output();
  NotifySocket manager(dir_ / "notify.sock");
  ASSERT_TRUE(manager.Bound());
  startAgent(manager.Name(), "", "");

  std::optional<std::string> got = manager.Receive(seconds(20));
  ASSERT_TRUE(got.has_value()) << log();
  const std::string failing =
      "READY=1\nSTATUS=qb-docdb-query 1.8.283, host 42: check-ins failing since ";
  EXPECT_TRUE(startsWith(*got, failing)) << *got;
  EXPECT_NE(got->find(" (last success never): HTTP Status Code: 401 Unauthorized [sending "),
            std::string::npos)
      << *got;
  EXPECT_EQ(got->find("tok"), std::string::npos) << *got;
  // The same failure again at the loop's first check-in changes nothing; only the forwarder's
  // choice may still arrive.
  while ((got = manager.Receive(seconds(3)))) {
    EXPECT_TRUE(endsWith(*got, kOverUdp)) << *got;
    EXPECT_EQ(got->find("READY=1"), std::string::npos) << *got;
  }
  agent_->Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(seconds(10)), "STOPPING=1") << log();
  EXPECT_EQ(agent_->WaitExit(seconds(10)), 0) << log();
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
