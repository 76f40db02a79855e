// The agent profiling itself, run as a process against the stand-in API: every profile type
// uploads whole profiles that `go tool pprof` reads, the goroutine profile lists the agent's
// tasks, a bad option is logged and the agent runs on, and a termination signal during a pass
// still ends the agent cleanly.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_standin.h"
#include "support/child_process.h"
#include "support/pprof.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/wait.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ApiStandin;
using testing::ChildProcess;
using testing::ReadWholeFile;
using testing::WaitFor;

using testing::kSanitizerBuild;

const char kProfiles[] = "/api/v2/hosts/42/agents/qb-docdb-query/profiles/";
const char kCheckinTarget[] = "/api/v2/hosts/42/agents/qb-docdb-query/checkin";

class AgentProfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "empty.conf") << "{}";
    api_ = std::make_unique<ApiStandin>();
    ASSERT_TRUE(api_->Up()) << api_->Output();
  }

  void startAgent(const std::string& profiling, std::vector<std::string> env = {},
                  std::string binary = testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query")) {
    std::vector<std::string> argv = {std::move(binary),
                                     "--config-file=" + (dir_ / "empty.conf"),
                                     "--api-token=tok-1",
                                     "--host-id=42",
                                     "--log-type=stderr",
                                     "--lock-dir=" + (dir_ / "locks"),
                                     "--api-uri=" + api_->BaseUri() + "/api",
                                     "--skip-certs=true",
                                     "--aggr-uri=127.0.0.1:9",
                                     "--profiling=" + profiling};
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "TZ=UTC"});
    agent_ = std::make_unique<ChildProcess>(argv, env, dir_ / "agent.out", dir_ / "agent.err");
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
    startAgent(type + "/1s");
    ASSERT_TRUE(
        WaitFor([&] { return uploads(type).size() >= 2 || !agent_->Running(); }, seconds(20)))
        << log();
    ASSERT_GE(uploads(type).size(), 2u) << log();
    EXPECT_NE(log().find("will send " + type + " profile every 1s"), std::string::npos) << log();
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
      for (const char* task :
           {"main", "signals", "prof.Profile", "SendLoop", "sys.GetMissedMultiticks",
            "GetApiTraffic", "SendEvents", "aggregator.SendToAggregator"}) {
        // Each as the task label of a sample; "main" is the start-up flow, which waits all along.
        const std::regex label(std::string(R"(task:\s+)") + task + R"(\n)");
        EXPECT_TRUE(std::regex_search(traces.out, label)) << task << "\n" << traces.out;
      }
    }
    agent_.reset();
  }
}

// A package upgrade replaces the program's file while the agent runs; the names in its profiles
// come from the image it was started from, not from whatever now stands at its path.
TEST_F(AgentProfTest, NamesStayRightAfterTheProgramsFileIsReplaced) {
  const std::string program = dir_ / "qb-docdb-query";
  std::filesystem::copy_file(testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"), program);
  startAgent("goroutine/1s", {}, program);
  ASSERT_TRUE(
      WaitFor([&] { return uploads("goroutine").size() >= 1 || !agent_->Running(); }, seconds(20)))
      << log();
  const std::string other = dir_ / "other";
  std::filesystem::copy_file("/bin/true", other);
  ASSERT_EQ(std::rename(other.c_str(), program.c_str()), 0);
  const size_t before = uploads("goroutine").size();
  ASSERT_TRUE(WaitFor([&] { return uploads("goroutine").size() >= before + 2; }, seconds(20)))
      << log();
  terminate();

  testing::ProcessResult traces =
      pprof_.Run({"-traces", save(uploads("goroutine").back(), "after.pb.gz")});
  ASSERT_EQ(traces.exit_code, 0) << traces.err;
  EXPECT_NE(traces.out.find("qb::prof::Profile"), std::string::npos) << traces.out;
  EXPECT_NE(traces.out.find("qb::checkin::"), std::string::npos) << traces.out;
  agent_.reset();
}

// The length of a processor profile is measured on the monotonic clock: stepping the wall clock
// back an hour during the pass changes when the profile says it began, not how long it ran.
TEST_F(AgentProfTest, AWallClockStepDuringAPassLeavesItsDurationAlone) {
  std::vector<std::string> preload;
  for (const char* arch : {"x86_64-linux-gnu", "aarch64-linux-gnu"}) {
    const std::string lib = std::string("/usr/lib/") + arch + "/faketime/libfaketime.so.1";
    if (std::filesystem::exists(lib)) {
      preload.push_back("LD_PRELOAD=" + lib);
    }
  }
  ASSERT_FALSE(preload.empty()) << "libfaketime is missing: scripts/install-deps installs it";
  if (kSanitizerBuild) {
    // Both wrap the clock reads, and the agent hangs in the first one.
    GTEST_SKIP() << "libfaketime cannot run beside a sanitizer's runtime";
  }
  const std::string offset = dir_ / "offset";
  std::ofstream(offset) << "+0\n";
  startAgent("cpu/3s", {preload[0], "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
                        "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  ASSERT_TRUE(
      WaitFor([&] { return log().find("will send cpu profile every 3s") != std::string::npos; },
              seconds(20)))
      << log();
  std::this_thread::sleep_for(milliseconds(500));
  std::ofstream(offset) << "-3600\n";
  ASSERT_TRUE(WaitFor([&] { return !uploads("cpu").empty() || !agent_->Running(); }, seconds(20)))
      << log();
  terminate();
  ASSERT_FALSE(uploads("cpu").empty()) << log();

  testing::ProcessResult raw = pprof_.Run({"-raw", save(uploads("cpu").front(), "cpu.pb.gz")});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(raw.out, m, std::regex(R"(Duration: (-?[0-9.]+))"))) << raw.out;
  const double duration_s = std::stod(m[1]);
  EXPECT_GT(duration_s, 2.5) << raw.out;
  EXPECT_LT(duration_s, 10) << raw.out;
  agent_.reset();
}

// A heap profile shows the agent's allocations, not the profiler's own writing of the profile, and
// each sample carries its block size as a number that viewers can filter by.
TEST_F(AgentProfTest, AHeapProfileLeavesOutItsOwnWritingAndTagsBlockSizes) {
  startAgent("heap/1s");
  ASSERT_TRUE(
      WaitFor([&] { return uploads("heap").size() >= 3 || !agent_->Running(); }, seconds(20)))
      << log();
  terminate();
  const std::string path = save(uploads("heap").back(), "heap.pb.gz");
  testing::ProcessResult traces = pprof_.Run({"-traces", path});
  ASSERT_EQ(traces.exit_code, 0) << traces.err;
  for (const char* writer : {"WriteHeapProfile", "ProfileBuilder::Encode", "Symbolizer"}) {
    EXPECT_EQ(traces.out.find(writer), std::string::npos) << writer << "\n" << traces.out;
  }
  // The reader lists the samples between the value types' line and the locations.
  testing::ProcessResult raw = pprof_.Run({"-raw", path});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  const bool sampled = !std::regex_search(raw.out, std::regex(R"(Samples:\n[^\n]*\nLocations)"));
  // Under a sanitizer, whose operator new the agent leaves alone, only OpenSSL's allocations are
  // sampled, and an idle agent may make none in a pass.
  EXPECT_TRUE(sampled || kSanitizerBuild) << traces.out;
  testing::ProcessResult tags = pprof_.Run({"-tags", path});
  ASSERT_EQ(tags.exit_code, 0) << tags.err;
  if (sampled) {
    EXPECT_NE(tags.out.find("bytes:"), std::string::npos) << tags.out;
  }
  agent_.reset();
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
