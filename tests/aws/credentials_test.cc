#include "aws/credentials.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aws/shared_config.h"
#include "core/runtime/loop.h"
#include "support/child_process.h"
#include "xnet/test_server.h"

namespace qb::aws {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::TempDir;
using xnet::testing::ClosedPort;
using xnet::testing::ServerConn;
using xnet::testing::TestServer;

std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const char kDocument[] =
    R"({"Code":"Success","AccessKeyId":"ASIAMETA","SecretAccessKey":"meta-secret",)"
    R"("Token":"meta/token+=","Expiration":"2030-01-02T03:04:05Z"})";

// Instance metadata as EC2 serves it: a token first, then only requests that carry it.
void serveImds(ServerConn& c) {
  std::string req = c.ReadRequest();
  auto reply = [&](int status, const std::string& body) { c.Write(answer(status, body)); };
  if (req.rfind("PUT /latest/api/token ", 0) == 0) {
    bool ttl = req.find("X-aws-ec2-metadata-token-ttl-seconds: 21600\r\n") != std::string::npos;
    reply(ttl ? 200 : 400, ttl ? "imds-token" : "");
    return;
  }
  if (req.find("X-aws-ec2-metadata-token: imds-token\r\n") == std::string::npos) {
    reply(401, "");
  } else if (req.rfind("GET /latest/meta-data/iam/security-credentials/ ", 0) == 0) {
    reply(200, "qb-role\n");
  } else if (req.rfind("GET /latest/meta-data/iam/security-credentials/qb-role ", 0) == 0) {
    reply(200, kDocument);
  } else if (req.rfind("GET /latest/meta-data/placement/region ", 0) == 0) {
    reply(200, "eu-north-1");
  } else {
    reply(404, "");
  }
}

class CredentialChainTest : public ::testing::Test {
 protected:
  ChainOptions options(std::map<std::string, std::string, std::less<>> vars) {
    ChainOptions o;
    o.env.vars = std::move(vars);
    o.env.home = home_.Path();
    o.imds_endpoint = "http://127.0.0.1:" + std::to_string(nothing_.port());
    o.container_endpoint = o.imds_endpoint;
    o.metadata_timeout = 2s;
    return o;
  }
  TempDir home_;
  ClosedPort nothing_;  // where the metadata services are not
};

TEST_F(CredentialChainTest, FindsCredentialsInOrder) {
  home_.Write(".aws/credentials",
              "# comment\n[default]\naws_access_key_id = AKIAFILE\naws_secret_access_key = "
              "file/secret#not-a-comment\n\n[dev]\naws_access_key_id=AKIADEV\n"
              "aws_secret_access_key=dev-secret\naws_session_token=dev-token\n");
  home_.Write(".aws/config",
              "[default]\nregion = eu-west-3\n[profile cfgonly]\naws_access_key_id = AKIACFG\n"
              "aws_secret_access_key = cfg-secret\ns3 =\n  max_concurrent_requests = 4\n"
              "[profile dev]\naws_access_key_id = AKIASHADOWED\naws_secret_access_key = x\n");
  std::string other = home_.Write("elsewhere/creds",
                                  "[default]\naws_access_key_id=AKIAOTHER\n"
                                  "aws_secret_access_key=other\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string key, secret, token, source, error;
  };
  const std::vector<Case> cases = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
        {"AWS_SECRET_ACCESS_KEY", "env"},
        {"AWS_SESSION_TOKEN", "t/+="}},
       "AKIAENV",
       "env",
       "t/+=",
       "environment",
       ""},
      {"default profile",
       {},
       "AKIAFILE",
       "file/secret#not-a-comment",
       "",
       "shared credentials file",
       ""},
      {"named profile, credentials file before config",
       {{"AWS_PROFILE", "dev"}},
       "AKIADEV",
       "dev-secret",
       "dev-token",
       "shared credentials file",
       ""},
      {"profile only in config",
       {{"AWS_PROFILE", "cfgonly"}},
       "AKIACFG",
       "cfg-secret",
       "",
       "shared config file",
       ""},
      {"other credentials file",
       {{"AWS_SHARED_CREDENTIALS_FILE", other}},
       "AKIAOTHER",
       "other",
       "",
       "shared credentials file",
       ""},
      {"empty variables count as unset",
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "AKIAFILE",
       "file/secret#not-a-comment",
       "",
       "shared credentials file",
       ""},
      {"half the keys",
       {{"AWS_ACCESS_KEY_ID", "AKIAENV"}},
       "",
       "",
       "",
       "",
       "aws: AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"},
      {"missing profile",
       {{"AWS_PROFILE", "nope"}},
       "",
       "",
       "",
       "",
       "aws: profile \"nope\" not found in " + home_.Path() + "/.aws/credentials or " +
           home_.Path() + "/.aws/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultChain chain(options(c.vars));
    auto got = BlockOn(chain.ResolveCredentials());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, c.key);
    EXPECT_EQ(got->secret_access_key, c.secret);
    EXPECT_EQ(got->session_token, c.token);
    EXPECT_EQ(got->source, c.source);
    EXPECT_FALSE(got->expiration);
  }
}

TEST_F(CredentialChainTest, ContainerCredentials) {
  TestServer agent([](ServerConn& c) {
    std::string req = c.ReadRequest();
    bool authorized = req.find("\r\nAuthorization: container-secret\r\n") != std::string::npos;
    bool path = req.rfind("GET /v2/credentials/abc ", 0) == 0;
    c.Write(answer(authorized && path ? 200 : 403, authorized && path ? kDocument : ""));
  });
  std::string token_file = home_.Write("token", "container-secret\n");
  std::string full = "http://" + agent.Address() + "/v2/credentials/abc";
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative URI",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret"}},
       ""},
      {"full URI with a token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret"}},
       ""},
      {"full URI with a token file",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"}},
       ""},
      {"refused without the token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", full}},
       "aws: container credentials: " + full + " answered status 403"},
      {"plain http to a remote host",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.7/creds"}},
       "aws: container credentials: plain http is allowed only to a local host, not 192.0.2.7"},
      // Loopback is an address, not a text prefix.
      {"plain http to a name that begins like a loopback address",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.example.test/creds"}},
       "aws: container credentials: plain http is allowed only to a local host, not "
       "127.example.test"},
      // Appended to the agent's address, it would otherwise continue the host.
      {"relative URI that does not begin with a slash",
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@192.0.2.7/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret"}},
       "aws: container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with \"/\""},
      {"refused, the URL's password kept out",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI",
         "http://ops:hunter2@" + agent.Address() + "/v2/credentials/abc"}},
       "aws: container credentials: " + full + " answered status 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainOptions o = options(c.vars);
    o.container_endpoint = "http://" + agent.Address();
    DefaultChain chain(o);
    auto got = BlockOn(chain.ResolveCredentials());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, "ASIAMETA");
    EXPECT_EQ(got->session_token, "meta/token+=");
    EXPECT_EQ(got->source, "container");
    EXPECT_EQ(got->expiration, ParseIso8601("2030-01-02T03:04:05Z"));
  }
}

TEST_F(CredentialChainTest, InstanceMetadataWithATokenFirst) {
  TestServer imds(serveImds);
  ChainOptions o =
      options({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + imds.Address() + "/"}});
  DefaultChain chain(o);
  auto region = BlockOn(chain.ResolveRegion());
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(*region, "eu-north-1");
  auto got = BlockOn(chain.ResolveCredentials());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->access_key_id, "ASIAMETA");
  EXPECT_EQ(got->secret_access_key, "meta-secret");
  EXPECT_EQ(got->session_token, "meta/token+=");
  EXPECT_EQ(got->source, "instance metadata");
  // One token serves the region and the credentials.
  int token_requests = 0;
  for (const auto& r : imds.Requests()) {
    token_requests += r.rfind("PUT ", 0) == 0;
  }
  EXPECT_EQ(token_requests, 1);
}

TEST_F(CredentialChainTest, GivesUpQuicklyWithoutInstanceMetadata) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string reason;
  };
  std::string refused = "127.0.0.1:" + std::to_string(nothing_.port());
  const std::vector<Case> cases = {
      {"disabled",
       {{"AWS_EC2_METADATA_DISABLED", "True"}},
       "instance metadata disabled by AWS_EC2_METADATA_DISABLED"},
      {"unreachable",
       {},
       "instance metadata: PUT http://" + refused + "/latest/api/token: dial tcp " + refused +
           ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultChain chain(options(c.vars));
    auto start = std::chrono::steady_clock::now();
    auto creds = BlockOn(chain.ResolveCredentials());
    auto region = BlockOn(chain.ResolveRegion());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(),
              "aws: no credentials found (tried environment keys, web identity, profile "
              "\"default\" of the shared files, container endpoints, instance metadata): " +
                  c.reason);
    ASSERT_FALSE(region);
    EXPECT_EQ(
        region.error().message(),
        "aws: no region found in AWS_REGION, AWS_DEFAULT_REGION or the config file; " + c.reason);
  }
}

TEST_F(CredentialChainTest, RegionInOrder) {
  home_.Write(".aws/config", "[default]\nregion = eu-west-3\n[profile dev]\nregion=ap-south-1\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string region;
  };
  const std::vector<Case> cases = {
      {"AWS_REGION first",
       {{"AWS_REGION", "us-west-1"}, {"AWS_DEFAULT_REGION", "us-west-2"}},
       "us-west-1"},
      {"AWS_DEFAULT_REGION", {{"AWS_DEFAULT_REGION", "us-west-2"}}, "us-west-2"},
      {"config file, default profile", {}, "eu-west-3"},
      {"config file, named profile", {{"AWS_PROFILE", "dev"}}, "ap-south-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultChain chain(options(c.vars));
    auto got = BlockOn(chain.ResolveRegion());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.region);
  }
}

// The region becomes a label of the endpoint's host name: one that would name another host
// (and send it the signed request and the session token) is refused, without being quoted.
TEST_F(CredentialChainTest, RefusesRegionsThatWouldNameAnotherHost) {
  for (const char* region : {"evil.example/x", "x@evil.example", "us-east-1.evil.example",
                             "us-east-1#", "eu west 1", "eu-west-1\r\nX: y"}) {
    SCOPED_TRACE(region);
    DefaultChain chain(options({{"AWS_REGION", region}}));
    auto got = BlockOn(chain.ResolveRegion());
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "aws: the region in AWS_REGION is not a region name");
  }
}

TEST(AwsEndpointTest, ChoosesTheSsmEndpoint) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string region, endpoint;
  };
  const std::vector<Case> cases = {
      {"public", {}, "eu-central-1", "https://ssm.eu-central-1.amazonaws.com"},
      {"China", {}, "cn-north-1", "https://ssm.cn-north-1.amazonaws.com.cn"},
      {"service variable first",
       {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       "us-east-1",
       "http://127.0.0.1:1"},
      {"general variable",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       "us-east-1",
       "http://127.0.0.1:2"},
      {"both ignored",
       {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "us-east-1",
       "https://ssm.us-east-1.amazonaws.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    env.vars = c.vars;
    EXPECT_EQ(SsmEndpoint(env, c.region), c.endpoint);
  }
}

// Credential documents come from outside: a time stamp beyond the clock's years must not
// overflow it.
TEST(AwsTimeStampTest, ReadsCredentialTimeStamps) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    std::string text;
    std::optional<int64_t> epoch_seconds;
  };
  const std::vector<Case> cases = {
      {"2026-12-15T20:10:30Z", 1797365430},  {"1970-01-01T00:00:00Z", 0},
      {"0999-01-01T00:00:00Z", -9223372036},  // the clock's earliest second
      {"9999-12-31T23:59:59Z", 9223372036},   // and its latest
      {"2026-12-15", std::nullopt},          {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<system_clock::time_point> got = ParseIso8601(c.text);
    ASSERT_EQ(got.has_value(), c.epoch_seconds.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<seconds>(got->time_since_epoch()).count(),
                *c.epoch_seconds);
    }
  }
}

// Without HOME (a daemon under a service manager) the home comes from /etc/passwd, read as a
// file: a static binary must not go through the name-service switch.
TEST(AwsEnvironmentTest, FindsTheHomeInPasswd) {
  const std::string text =
      "root:x:0:0:root:/root:/bin/bash\n"
      "svc:x:100:65534::/nonexistent:/usr/sbin/nologin\n"
      "broken:x:7\n"
      "qb:x:1000:1000:Q B,,,:/home/qb:/bin/sh";
  struct Case {
    uint32_t uid;
    std::string home;
  };
  const std::vector<Case> cases = {
      {0, "/root"}, {100, "/nonexistent"}, {1000, "/home/qb"}, {10, ""}, {7, ""}, {42, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(HomeInPasswd(text, c.uid), c.home);
  }
  EXPECT_EQ(HomeInPasswd("", 0), "");

  std::string saved = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  Environment env = Environment::FromProcess();
  if (!saved.empty()) {
    ::setenv("HOME", saved.c_str(), 1);
  }
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(env.home, pw->pw_dir);
}

// The proxy the service requests take comes from the HTTP proxy variables only: ALL_PROXY is
// for other programs, and the SDKs do not read it.
TEST(AwsEnvironmentTest, TakesTheHttpProxyVariablesAndNoOthers) {
  const std::vector<std::string> names = {"HTTPS_PROXY", "http_proxy",   "NO_PROXY",
                                          "ALL_PROXY",   "SOCKS_SERVER", "QB_PROXY_URI"};
  for (const std::string& name : names) {
    ::setenv(name.c_str(), ("value of " + name).c_str(), 1);
  }
  Environment env = Environment::FromProcess();
  for (const std::string& name : names) {
    ::unsetenv(name.c_str());
  }
  EXPECT_EQ(env.Get("HTTPS_PROXY"), "value of HTTPS_PROXY");
  EXPECT_EQ(env.Get("http_proxy"), "value of http_proxy");
  EXPECT_EQ(env.Get("NO_PROXY"), "value of NO_PROXY");
  EXPECT_FALSE(env.Get("ALL_PROXY"));
  EXPECT_FALSE(env.Get("SOCKS_SERVER"));
  EXPECT_FALSE(env.Get("QB_PROXY_URI"));
}

TEST(AwsSharedFileTest, ReadsProfilesOfEitherKind) {
  const std::string text =
      "[default]\n region_is_nested = x\nregion = us-east-1 \n"
      "[profile dev]\n; comment\nregion=eu-west-1\n[sso-session s]\nsso_region=x\n"
      "[dev2]\nregion = ignored-in-config\n";
  Profiles config = ParseSharedFile(text, SharedFileKind::kConfig);
  EXPECT_EQ(config.size(), 2u);
  EXPECT_EQ(config["default"].size(), 1u);
  EXPECT_EQ(config["default"]["region"], "us-east-1");
  EXPECT_EQ(config["dev"]["region"], "eu-west-1");
  Profiles sessions = ParseSharedFile(text, SharedFileKind::kSsoSessions);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions["s"]["sso_region"], "x");
  Profiles creds = ParseSharedFile(text, SharedFileKind::kCredentials);
  EXPECT_EQ(creds["dev2"]["region"], "ignored-in-config");
  EXPECT_EQ(creds.count("dev"), 0u);
  EXPECT_EQ(creds.count("profile dev"), 1u);

  auto missing = ReadSharedFile("/nonexistent/qb/credentials", SharedFileKind::kCredentials);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace qb::aws
