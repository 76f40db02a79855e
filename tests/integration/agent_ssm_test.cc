// The agent reading its options from a real Parameter Store stand-in, ranked below the command
// line, the environment and the files.

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/moto_server.h"
#include "support/process.h"
#include "xnet/test_server.h"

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
    Result<std::string> seeded =
        moto_.Seed(testing::SourcePath("tests/integration/agent_ssm_seed.py"));
    ASSERT_TRUE(seeded) << seeded.error().message();
  }

  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    env.insert(env.end(),
               {"PATH=/usr/bin:/bin", "HOME=" + dir_.Path(), "AWS_EC2_METADATA_DISABLED=true"});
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
  ProcessResult r = Run(
      {"--help", "--config-file=" + file, "--parameter-store-prefix=/qb/first,/qb/second"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& want :
       {row("log-dir", "/from-first-path"), row("lock-dir", "/from-file"),
        row("log-type", "stderr"), row("host-id", "77"), row("api-token", "<sensitive>")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  EXPECT_EQ(r.out.find("ssm-token"), std::string::npos);
}

// The agent as operators run it on EKS and with credential helpers: credentials from web
// identity (the variables a pod gets) and from a profile's credential_process, found by the
// agent's own environment and home directory.
TEST_F(AgentSsmTest, ReadsWithWebIdentityAndCredentialProcess) {
  std::string token = dir_ / "token";
  std::ofstream(token) << "eyJhbGciOiJSUzI1NiJ9.pod-token\n";
  std::string helper = dir_ / "helper";
  std::ofstream(helper) << "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"AKIAHELPER\", "
                           "\"SecretAccessKey\": \"helper-secret\"}'\n";
  ::chmod(helper.c_str(), 0755);
  std::string config = dir_ / "aws-config";
  std::ofstream(config) << "[profile helper]\ncredential_process = " << helper << "\n";
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"web identity",
       {"AWS_ROLE_ARN=arn:aws:iam::123456789012:role/qb-role",
        "AWS_WEB_IDENTITY_TOKEN_FILE=" + token}},
      {"credential_process", {"AWS_PROFILE=helper", "AWS_CONFIG_FILE=" + config}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.insert(env.end(), {"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL=" + moto_.Endpoint()});
    ProcessResult r = Run({"--help", "--parameter-store-prefix=/qb/first"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(row("log-dir", "/from-first-path")), std::string::npos) << r.out;
  }
}

TEST_F(AgentSsmTest, ReadFailuresEndTheAgentWithCodeOne) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message_pattern;
    std::string warning = {};  // a line before the fatal one, with the cause
  };
  const std::vector<Case> cases = {
      {"no credentials anywhere",
       {"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL_SSM=" + moto_.Endpoint()},
       "ssm: GetParametersByPath /qb/first/: aws: no credentials found \\(tried environment keys, "
       "web identity, profile \"default\" of the shared files, container endpoints, instance "
       "metadata\\): instance metadata disabled by AWS_EC2_METADATA_DISABLED"},
      {"no region anywhere",
       {"AWS_ACCESS_KEY_ID=AKIAEXAMPLE", "AWS_SECRET_ACCESS_KEY=example-secret",
        "AWS_ENDPOINT_URL_SSM=" + moto_.Endpoint()},
       "ssm: GetParametersByPath /qb/first/: aws: no region found in AWS_REGION, "
       "AWS_DEFAULT_REGION or "
       "the config file; instance metadata disabled by AWS_EC2_METADATA_DISABLED"},
      {"endpoint that can never work",
       {"AWS_REGION=us-east-1", "AWS_ENDPOINT_URL_SSM=ftp://127.0.0.1/"},
       "Failed to create ssm client",
       "Failed to create ssm client: aws: SSM endpoint ftp://127.0.0.1/: unsupported protocol "
       "scheme \"ftp\""},
      {"endpoint refuses connections",
       {"AWS_REGION=us-east-1", "AWS_ACCESS_KEY_ID=AKIAEXAMPLE",
        "AWS_SECRET_ACCESS_KEY=example-secret",
        "AWS_ENDPOINT_URL_SSM=http://127.0.0.1:" + std::to_string(testing::FreePort())},
       ".*connection refused.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r =
        Run({"--parameter-store-prefix=/qb/first", "--api-token=t", "--host-id=1"}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(.* \[FATAL\] pid\[\d+\] (.*)\n$)")))
        << r.err;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.message_pattern))) << m[1];
    EXPECT_EQ(r.err.find("example-secret"), std::string::npos);
    if (!c.warning.empty()) {
      EXPECT_TRUE(
          std::regex_search(r.err, std::regex(R"(\[WARN\] pid\[\d+\] )" + c.warning + "\n")))
          << r.err;
    }
  }
}

// A host with no AWS settings at all: no variables, a home without .aws, only a Parameter Store
// path in the environment. The version texts never touch the store; the listings read it, say on
// standard error why they could not, and print. Instance metadata is the last place region and
// credentials are looked for: it is pointed at a loopback listener that accepts and never answers,
// the worst a host outside EC2 can do, so that no probe leaves the machine and each one shows.
class AgentWithoutAwsTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    return testing::RunProcess(args,
                               {"HOME=" + dir_.Path(), "QB_PARAMETER_STORE_PREFIX=/c",
                                "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://" + imds_.Address()});
  }

  testing::TempDir dir_;
  xnet::testing::TestServer imds_{[](xnet::testing::ServerConn& c) { c.Stall(); }};
};

TEST_F(AgentWithoutAwsTest, ListingsAndVersionTextsWork) {
  const std::string cause =
      "Parameter Store not read for the listing: ssm: GetParametersByPath /c/: aws: no region "
      "found "
      "in AWS_REGION, AWS_DEFAULT_REGION or the config file; instance metadata: ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out_start;
    bool reads_store;
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, "qb-docdb-query version 1.8.283\n", false},
      {"build version", {"--build-version"}, "# Built ", false},
      {"help", {"--help"}, "qb-docdb-query is Quorbit's", true},
      {"help-json", {"--help-json"}, "{\"name\":\"qb-docdb-query\"", true},
      {"help-secret", {"--help-secret"}, "qb-docdb-query is Quorbit's", true},
      {"license", {"--license"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int probes_before = imds_.Accepted();
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start);
    EXPECT_FALSE(r.out.empty());
    if (c.reads_store) {
      EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
      // One probe: the token request, whose failure the chain remembers.
      EXPECT_EQ(imds_.Accepted(), probes_before + 1);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(imds_.Accepted(), probes_before);
    }
  }
}

TEST_F(AgentWithoutAwsTest, AReadWithoutARegionNamesTheCause) {
  ProcessResult r = Run({"--api-token=t", "--host-id=1"});
  EXPECT_EQ(r.exit_code, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(.* \[FATAL\] pid\[\d+\] (.*)\n$)")))
      << r.err;
  EXPECT_EQ(m[1].str().rfind("ssm: GetParametersByPath /c/: aws: no region found in AWS_REGION, "
                             "AWS_DEFAULT_REGION or the config file; instance metadata: ",
                             0),
            0u)
      << m[1];
}

}  // namespace
}  // namespace qb
