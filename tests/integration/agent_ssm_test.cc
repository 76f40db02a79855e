// The agent reading its options from a real Parameter Store stand-in, ranked below the command
// line, the environment and the files.

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/moto_server.h"
#include "support/process.h"

namespace qb {
namespace {

using testing::ProcessResult;

std::string row(std::string name, const std::string& value) {
  name.resize(27, ' ');
  return "  -" + name + " \"" + value + "\"\n";
}

class AgentSsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status started = moto_.Start();
    ASSERT_TRUE(started) << started.error().message();
    Result<std::string> seeded = moto_.Seed(testing::SourcePath("tests/integration/agent_ssm_seed.py"));
    ASSERT_TRUE(seeded) << seeded.error().message();
  }

  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    env.insert(env.end(), {"PATH=/usr/bin:/bin", "HOME=" + dir_.Path(), "AWS_EC2_METADATA_DISABLED=true"});
    return testing::RunProcess(args, env);
  }
  std::vector<std::string> awsEnv() {
    return {"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIAEXAMPLE",
            "AWS_SECRET_ACCESS_KEY=example-secret", "AWS_ENDPOINT_URL_SSM=" + moto_.Endpoint()};
  }

  testing::TempDir dir_;
  testing::MotoServer moto_;
};

TEST_F(AgentSsmTest, ParameterStoreRanksBelowFilesAndFirstPathWins) {
  std::string file = dir_ / "agent.conf";
  std::ofstream(file) << R"({"lock-dir": "/from-file"})";
  std::vector<std::string> env = awsEnv();
  env.push_back("QB_LOG_TYPE=stderr");
  ProcessResult r = Run({"--help", "--config-file=" + file, "--parameter-store-prefix=/qb/first,/qb/second"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& want :
       {row("log-dir", "/from-first-path"), row("lock-dir", "/from-file"), row("log-type", "stderr"),
        row("host-id", "77"), row("api-token", "<sensitive>")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  EXPECT_EQ(r.out.find("ssm-token"), std::string::npos);
}

TEST_F(AgentSsmTest, ReadFailuresEndTheAgentWithCodeOne) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message_pattern;
  };
  const std::vector<Case> cases = {
      {"no credentials anywhere", {"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL_SSM=" + moto_.Endpoint()},
       "Failed to create ssm client"},
      {"endpoint refuses connections",
       {"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIAEXAMPLE", "AWS_SECRET_ACCESS_KEY=example-secret",
        "AWS_ENDPOINT_URL_SSM=http://127.0.0.1:" + std::to_string(testing::FreePort())},
       ".*connection refused.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run({"--parameter-store-prefix=/qb/first", "--api-token=t", "--host-id=1"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex(R"(.* \[FATAL\] pid\[\d+\] (.*)\n)"))) << r.err;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.message_pattern))) << m[1];
    EXPECT_EQ(r.err.find("example-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb
