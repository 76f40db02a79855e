// The agent profiling itself, run as a process against the stand-in API: every profile type
// uploads whole profiles that `go tool pprof` reads, the goroutine profile lists the agent's
// tasks, a bad option is logged and the agent runs on, and a termination signal during a pass
// still ends the agent cleanly.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/pprof.h"
#include "support/process.h"
#include "support/wait.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ApiStandin;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::WaitFor;

const char kProfiles[] = "/api/v2/hosts/42/agents/qb-docdb-query/profiles/";
const char kCheckinTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/checkin";

class AgentProfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "empty.conf") << "{}";
    api_ = std::make_unique<ApiStandin>();
    ASSERT_TRUE(api_->Up()) << api_->Output();
  }

  void startAgent(const std::string& profiling) {
    std::vector<std::string> argv = {testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"),
                                     "--config-file=" + (dir_ / "empty.conf"),
                                     "--api-token=tok-1",
                                     "--host-id=42",
                                     "--log-type=stderr",
                                     "--lock-dir=" + (dir_ / "locks"),
                                     "--api-uri=" + api_->BaseUri() + "/api",
                                     "--skip-certs=true",
                                     "--aggr-uri=127.0.0.1:9",
                                     "--profiling=" + profiling};
    agent_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"}, dir_ / "agent.out",
        dir_ / "agent.err");
  }

  std::string log() const { return ReadWholeFile(dir_ / "agent.err"); }

  std::vector<nlohmann::json> uploads(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : api_->Requests()) {
      if (r["target"] == std::string(kProfiles) + type) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Ends the agent as its service manager would and checks it went cleanly.
  void terminate() {
    agent_->Signal(SIGTERM);
    std::optional<int> code = agent_->WaitExit(milliseconds(5500));
    ASSERT_TRUE(code.has_value()) << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_NE(log().find("exiting on"), std::string::npos) << log();
  }

  std::string save(const nlohmann::json& upload, const std::string& name) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        << testing::DecodeBase64(upload["json"].get<std::string>());
    return path;
  }

  testing::TempDir dir_;
  testing::Pprof pprof_;
  std::unique_ptr<ApiStandin> api_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentProfTest, EveryTypeUploadsProfilesThatTheReaderTakes) {
  for (const std::string type : {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"}) {
    SCOPED_TRACE(type);
    startAgent(type + "/300ms");
    ASSERT_TRUE(
        WaitFor([&] { return uploads(type).size() >= 2 || !agent_->Running(); }, seconds(20)))
        << log();
    ASSERT_GE(uploads(type).size(), 2u) << log();
    EXPECT_NE(log().find("will send " + type + " profile every 300ms"), std::string::npos) << log();
    EXPECT_NE(log().find("sent " + type + " profile"), std::string::npos) << log();
    terminate();

    for (const nlohmann::json& upload : uploads(type)) {
      EXPECT_EQ(upload["method"], "POST");
      testing::ProcessResult raw = pprof_.Run({"-raw", save(upload, type + ".pb.gz")});
      ASSERT_EQ(raw.exit_code, 0) << raw.err;
    }
    if (type == "goroutine") {
      testing::ProcessResult traces =
          pprof_.Run({"-traces", save(uploads(type).back(), "g.pb.gz")});
      ASSERT_EQ(traces.exit_code, 0) << traces.err;
      for (const char* task : {"signals", "prof.Profile", "SendLoop", "sys.GetMissedMultiticks",
                               "GetApiTraffic", "SendEvents", "aggregator.SendToAggregator"}) {
        EXPECT_NE(traces.out.find(task), std::string::npos) << task << "\n" << traces.out;
      }
    }
    agent_.reset();
  }
}

TEST_F(AgentProfTest, ABadOptionIsLoggedAndTheAgentRunsOn) {
  startAgent("disk/30s");
  ASSERT_TRUE(WaitFor(
      [&] {
        return log().find("prof: bad profile type in option 'disk/30s'") != std::string::npos;
      },
      seconds(20)))
      << log();
  EXPECT_NE(log().find("[INFO] pid[" + std::to_string(agent_->Pid()) +
                       "] prof: bad profile type in option 'disk/30s'\n"),
            std::string::npos)
      << log();
  // Start-up goes on: the first check-in comes after the profiler's task began.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const nlohmann::json& r : api_->Requests()) {
          if (r["target"] == kCheckinTarget) {
            return true;
          }
        }
        return false;
      },
      seconds(20)));
  EXPECT_TRUE(agent_->Running());
  terminate();
}

TEST_F(AgentProfTest, ATerminationSignalDuringAPassEndsTheAgentWithNothingHalfSent) {
  startAgent("cpu/30s");
  ASSERT_TRUE(
      WaitFor([&] { return log().find("will send cpu profile every 30s") != std::string::npos; },
              seconds(20)))
      << log();
  terminate();
  EXPECT_TRUE(uploads("cpu").empty());
}

}  // namespace
}  // namespace qb
