// The agent binary as a user meets it: the listings, the version texts, the usage terms, the
// configuration sources and the exit codes of the configuration phase.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/process.h"

namespace qb {
namespace {

using testing::ProcessResult;
using testing::RunProcess;

// Runs the agent with a clean environment (plus extra entries), so nothing of the developer's
// QB_* or AWS_* variables leaks in, and with configuration files that do not exist.
class AgentCliTest : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), testing::BuiltBinary("src/qb-docdb-query/qb-docdb-query"));
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    return RunProcess(args, env);
  }
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }
  // Keeps the default configuration files of the machine out of the test: one empty object.
  std::string NoFiles() { return "--config-file=" + Write("empty.conf", "{}"); }

  testing::TempDir dir_;
};

TEST_F(AgentCliTest, VersionTexts) {
  ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "qb-docdb-query version 1.8.283\n");

  ProcessResult build = Run({"-build-version"});
  EXPECT_EQ(build.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      build.out,
      std::regex(R"(# Built [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [-+]\d{4} )"
                 R"(with .+ \(static\) at [0-9a-f]{40}\n)")))
      << build.out;
}

TEST_F(AgentCliTest, HelpListsPublicOptionsWithCurrentValues) {
  ProcessResult help = Run({"--help", NoFiles()}, {"QB_API_TOKEN=very-secret"});
  EXPECT_EQ(help.exit_code, 0);
  std::string golden = testing::ReadWholeFile(std::string(std::getenv("QB_SOURCE_DIR")) +
                                              "/tests/integration/data/help.txt");
  size_t at = golden.find("@NOFILES@");
  ASSERT_NE(at, std::string::npos);
  golden.replace(at, 9, dir_ / "empty.conf");
  EXPECT_EQ(help.out, golden);
  EXPECT_EQ(help.out.find("very-secret"), std::string::npos);
}

TEST_F(AgentCliTest, HelpSecretShowsHiddenOptionsAndWinsOverLicense) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help-secret"}, {"--help-secret", "--license"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0);
    for (const char* hidden : {"  -dry-run=\"false\"", "  -h=\"false\"", "  -build-version",
                               "  -license", "  -pid-dir=\"/var/run\"", "  -skip-certs"}) {
      EXPECT_NE(r.out.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(r.out.find("Apache License"), std::string::npos);
  }
}

TEST_F(AgentCliTest, HelpJsonIsOneCompactObjectWithoutScopes) {
  ProcessResult r = Run({"--help-json"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["name"], "qb-docdb-query");
  EXPECT_EQ(j["version"], "1.8.283");
  EXPECT_EQ(
      j["synopsis"],
      "Quorbit's DocumentDB query agent.\nSee --license for the terms governing your usage of "
      "this program.");
  EXPECT_TRUE(j.contains("buildVersion"));
  std::vector<std::string> names;
  for (const auto& o : j["options"]) {
    EXPECT_FALSE(o.contains("scope"));
    names.push_back(o["name"]);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "aggr-bin-proto", "aggr-uri", "api-token", "api-uri", "config-file", "help",
                "help-json", "host-id", "lock-dir", "log-dir", "log-level", "log-max-backups",
                "log-max-size", "log-type", "parameter-store-prefix", "proxy-uri", "version"}));
  EXPECT_EQ(r.out.substr(0, 42), R"({"name":"qb-docdb-query","version":"1.8.28)");
}

TEST_F(AgentCliTest, LicensePrintsTheUsageTermsEvenWithoutAToken) {
  ProcessResult r = Run({"--license"});
  EXPECT_EQ(r.exit_code, 0);
  std::string license =
      testing::ReadWholeFile(std::string(std::getenv("QB_SOURCE_DIR")) + "/LICENSE");
  EXPECT_EQ(r.out, license + "\n");
}

TEST_F(AgentCliTest, ConfigurationFailuresEndWithTheirCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string fatal;  // the message after "[FATAL] pid[N] "
  };
  std::string bad_file = Write("bad.conf", "{\"log-level\": ");
  std::string big_id = Write("id.conf", "{\"host-id\": 1234567}");
  const std::vector<Case> cases = {
      {"no token and no host", {NoFiles()}, {}, 3, "api-token flag required."},
      {"token without host", {NoFiles(), "--api-token=t"}, {}, 1, "host-id flag required."},
      {"host zero from env",
       {NoFiles()},
       {"QB_API_TOKEN=t", "QB_HOST_ID=0"},
       1,
       "host-id flag required."},
      {"unknown flag", {"--bogus"}, {}, 1, "flag provided but not defined: -bogus"},
      {"bad integer",
       {"--host-id=abc"},
       {},
       1,
       "invalid value \"abc\" for flag -host-id: parse error"},
      {"bad boolean",
       {"--dry-run=maybe"},
       {},
       1,
       "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {"missing argument", {"--api-token"}, {}, 1, "flag needs an argument: -api-token"},
      {"bad syntax", {"---x"}, {}, 1, "bad flag syntax: ---x"},
      {"malformed file, even for version",
       {"--config-file=" + bad_file, "--version"},
       {},
       1,
       "json: parse error at line 1, column 15: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"number too big for a file",
       {"--config-file=" + big_id, "--api-token=t"},
       {},
       1,
       "parse error"},
      {"missing named file",
       {"--config-file=" + (dir_ / "absent.conf")},
       {},
       1,
       "open " + (dir_ / "absent.conf") + ": no such file or directory"},
      // Resource paths are appended to api-uri: a query or fragment would swallow them all.
      {"api-uri with a query",
       {NoFiles(), "--api-token=t", "--host-id=42", "--api-uri=https://127.0.0.1:9/api?x=1"},
       {},
       1,
       "bad api-uri \"https://127.0.0.1:9/api?x=1\": a query would swallow the path of every "
       "request"},
      {"api-uri with a fragment",
       {NoFiles(), "--api-token=t", "--host-id=42", "--api-uri=https://u:pw@127.0.0.1:9/api#f"},
       {},
       1,
       "bad api-uri \"https://127.0.0.1:9/api#f\": a fragment would swallow the path of every "
       "request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_TRUE(r.out.empty());
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
    EXPECT_EQ(m[1], c.fatal);
  }
}

TEST_F(AgentCliTest, SourcesRankCommandLineEnvironmentFilesInOrder) {
  std::string first =
      Write("first.conf", R"({"log-level": "2", "log-type": "syslog", "lock-dir": "/first"})");
  std::string second =
      Write("second.conf", R"({"lock-dir": "/second", "log-dir": "/second-logs", "nope": 1})");
  ProcessResult r =
      Run({"--help", "--log-level=6", "--config-file=" + first + "," + second},
          {"QB_LOG_LEVEL=3", "QB_LOG_TYPE=stderr", "QB_PROXY_URI=http://u:hunter2@proxy:3128"});
  EXPECT_EQ(r.exit_code, 0);
  // A row of the current-value section: the name padded to 27 columns, then the quoted value.
  auto row = [](std::string name, const std::string& value) {
    name.resize(27, ' ');
    return "  -" + name + " \"" + value + "\"\n";
  };
  for (const std::string& want :
       {row("log-level", "6"), row("log-type", "stderr"), row("lock-dir", "/first"),
        row("log-dir", "/second-logs"), row("proxy-uri", "http://xxxxx@proxy:3128")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

// A password in a proxy or API URL is hidden in every listing, whether or not the value has a
// scheme, and whatever reserved characters it holds unescaped.
TEST_F(AgentCliTest, ListingsHideAProxyPasswordWithOrWithoutAScheme) {
  struct Case {
    std::string option;
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"proxy-uri", "u:hunter2@proxy:3128", "xxxxx@proxy:3128"},
      {"proxy-uri", "http://u:hunter2@proxy:3128", "http://xxxxx@proxy:3128"},
      {"proxy-uri", "http://quser:hunter2/Zq8@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      {"proxy-uri", "http://quser:hunter2?Zq8@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      {"proxy-uri", "http://quser:hunter2#Zq8@127.0.0.1:3128", "http://xxxxx@127.0.0.1:3128"},
      // The API takes no credentials in its URL, but one written there is hidden all the same.
      {"api-uri", "https://ops:hunter2/Zq8@api.example/api", "https://xxxxx@api.example/api"},
  };
  for (const Case& c : cases) {
    for (std::string listing : {"--help", "--help-json", "--help-secret"}) {
      SCOPED_TRACE(c.value + " " + listing);
      ProcessResult r = Run({listing, NoFiles(), "--" + c.option + "=" + c.value});
      EXPECT_EQ(r.exit_code, 0);
      // The JSON listing shows defaults only.
      if (listing != "--help-json") {
        EXPECT_NE(r.out.find("\"" + c.shown + "\""), std::string::npos) << r.out;
      }
      EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
      EXPECT_EQ(r.out.find("Zq8"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qb
