#include "aws/ssm_client.h"

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/loop.h"
#include "support/child_process.h"
#include "support/moto_server.h"
#include "support/result_matchers.h"
#include "xnet/test_server.h"

namespace qb::aws {
namespace {

using namespace std::chrono_literals;
using qb::testing::FailsWith;
using qb::testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;
using xnet::testing::ServerConn;
using xnet::testing::TestServer;

TEST(SsmClientTest, DescribesEachKindOfErrorAnswer) {
  const Credentials creds{
      "ASIAKEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "the/session+token=", {}, ""};
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"JSON", 400,
       R"({"__type":"com.amazonaws.ssm#ValidationException","message":"1 validation error"})",
       "status 400: ValidationException: 1 validation error"},
      {"JSON with Message", 400, R"({"__type":"ThrottlingException","Message":"Rate exceeded"})",
       "status 400: ThrottlingException: Rate exceeded"},
      {"XML that echoes the signed request", 403,
       "<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code>"
       "<Message>The request signature we calculated does not match &amp; so on</Message>"
       "<StringToSign>x-amz-security-token:the/session+token=</StringToSign>"
       "</Error></ErrorResponse>",
       "status 403: SignatureDoesNotMatch: The request signature we calculated does not match & "
       "so on"},
      {"secrets inside the message itself", 403,
       "<ErrorResponse><Code>Bad</Code><Message>token the/session+token= key "
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY</Message></ErrorResponse>",
       "status 403: Bad: token [redacted] key [redacted]"},
      {"HTML", 500,
       "<!doctype html>\n<html lang=en>\n<title>500 Internal Server Error</title>\n"
       "<h1>Internal Server Error</h1>\n<p>The server encountered an internal error.</p>\n",
       "status 500: 500 Internal Server Error: The server encountered an internal error."},
      {"plain text", 502, "Bad   Gateway\n", "status 502: Bad Gateway"},
      {"empty", 503, "", "status 503"},
      {"long", 500, std::string(1000, 'x'), "status 500: " + std::string(300, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeErrorAnswer(c.status, c.body, creds), c.message);
  }
}

// Secrets are blanked out before a long text is cut, and the blanking goes on after each
// replacement, so neither a secret at the cut nor one that holds the marker escapes it or loops.
// Secrets too short to be told apart from ordinary text are left alone: blanking one would
// shred every word that holds it.
TEST(SsmClientTest, BlanksSecretsLongEnoughToBeToldApart) {
  const std::string key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    std::string name;
    std::string secret;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"secret across the cut", key, std::string(295, 'x') + key,
       "status 500: " + std::string(295, 'x') + "[reda..."},
      {"secret twice", key, key + " and " + key, "status 500: [redacted] and [redacted]"},
      {"secret that holds the marker", "[redacted][redacted]", "a [redacted][redacted] b",
       "status 500: a [redacted] b"},
      {"shortest secret blanked", "0123456789abcdef", "key 0123456789abcdef",
       "status 500: key [redacted]"},
      {"one character", "t", "ssm: GetParametersByPath http://host",
       "status 500: ssm: GetParametersByPath http://host"},
      {"one character short", "0123456789abcde", "key 0123456789abcde",
       "status 500: key 0123456789abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Credentials creds{"ASIAKEY", c.secret, "", {}, ""};
    EXPECT_EQ(DescribeErrorAnswer(500, c.body, creds), c.message);
  }
}

// A one-letter secret is not searched for in messages: the agent's own text stays whole.
TEST(SsmClientTest, AShortSecretLeavesMessagesWhole) {
  TempDir home;
  SsmOptions options;
  options.chain.env.home = home.Path();
  options.chain.env.vars = {{"AWS_REGION", "eu-west-1"},
                            {"AWS_ACCESS_KEY_ID", "ASIAKEY"},
                            {"AWS_SECRET_ACCESS_KEY", "t"},
                            {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1/"},
                            {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto client = NewSsmClient(options);
  ASSERT_TRUE(client) << client.error().message();
  auto out = (*client)->GetParametersByPath({"/path/", true, false, std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().find("[redacted]"), std::string::npos) << out.error().message();
  EXPECT_EQ(
      out.error().message().rfind("ssm: GetParametersByPath /path/: POST http://127.0.0.1:1/", 0),
      0u)
      << out.error().message();
}

// The request on the wire, checked against a scripted endpoint: what moto does not show.
TEST(SsmClientTest, SendsTheSignedRequest) {
  TestServer endpoint([](ServerConn& c) {
    c.ReadRequest();
    std::string body = R"({"Parameters":[{"Name":"/p/a","Value":"1","Type":"String"},null,{}]})";
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  });
  TempDir home;
  SsmOptions options;
  options.chain.env.home = home.Path();
  options.chain.env.vars = {{"AWS_REGION", "eu-west-1"},
                            {"AWS_ACCESS_KEY_ID", "ASIAKEY"},
                            {"AWS_SECRET_ACCESS_KEY", "secret"},
                            {"AWS_SESSION_TOKEN", "tok/+="},
                            {"AWS_ENDPOINT_URL_SSM", "http://" + endpoint.Address()},
                            {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto client = NewSsmClient(options);
  ASSERT_TRUE(client) << client.error().message();
  auto out = (*client)->GetParametersByPath({"/p/", true, false, "page 2"});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(*out);
  ASSERT_EQ((*out)->parameters.size(), 3u);
  EXPECT_EQ((*out)->parameters[0]->name, "/p/a");
  EXPECT_EQ((*out)->parameters[0]->value, "1");
  EXPECT_FALSE((*out)->parameters[1]);
  EXPECT_FALSE((*out)->parameters[2]->name);
  EXPECT_FALSE((*out)->next_token);

  ASSERT_EQ(endpoint.Requests().size(), 1u);
  const std::string req = endpoint.Requests()[0];
  std::string host = "Host: " + endpoint.Address() + "\r\n";
  for (const std::string& part :
       {std::string("POST / HTTP/1.1\r\n"), host,
        std::string("Content-Type: application/x-amz-json-1.1\r\n"),
        std::string("X-Amz-Target: AmazonSSM.GetParametersByPath\r\n"),
        std::string("X-Amz-Security-Token: tok/+=\r\n"),
        std::string("Authorization: AWS4-HMAC-SHA256 Credential=ASIAKEY/"),
        std::string("/eu-west-1/ssm/aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                    "x-amz-security-token;x-amz-target, Signature="),
        std::string("\r\n\r\n{\"Path\":\"/p/\",\"WithDecryption\":true,\"Recursive\":false,"
                    "\"NextToken\":\"page 2\"}")}) {
    EXPECT_NE(req.find(part), std::string::npos) << part << "\nin\n" << req;
  }
}

// Making the client looks nothing up: region and credentials may be a request to instance
// metadata away, and a program that never reads the store (one that only prints its version)
// must neither wait for them nor fail for want of them. The first read finds them and, when it
// cannot, says where it looked. Only a setting that can never work fails the making.
TEST(SsmClientTest, FindsRegionAndCredentialsOnTheFirstRead) {
  TempDir home;
  // Instance metadata that answers, but has nothing to give.
  TestServer imds([](ServerConn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string no_imds = "instance metadata: token request answered status 404";
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string make_error;  // empty when the client is made
    std::string read_error;
  };
  const std::vector<Case> cases = {
      {"no region",
       {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}},
       "",
       "ssm: GetParametersByPath /p/: aws: no region found in AWS_REGION, AWS_DEFAULT_REGION or "
       "the config file; " +
           no_imds},
      {"no credentials",
       {{"AWS_REGION", "us-east-1"}},
       "",
       "ssm: GetParametersByPath /p/: aws: no credentials found (tried environment keys, web "
       "identity, profile \"default\" of the shared files, container endpoints, instance "
       "metadata): " +
           no_imds},
      {"nothing at all",
       {},
       "",
       "ssm: GetParametersByPath /p/: aws: no region found in AWS_REGION, AWS_DEFAULT_REGION or "
       "the config file; " +
           no_imds},
      {"bad endpoint",
       {{"AWS_ENDPOINT_URL", "ftp://127.0.0.1/"}},
       "aws: SSM endpoint ftp://127.0.0.1/: unsupported protocol scheme \"ftp\"",
       ""},
      {"bad endpoint with credentials in it",
       {{"AWS_ENDPOINT_URL", "ftp://ops:hunter2@127.0.0.1/"}},
       "aws: SSM endpoint ftp://127.0.0.1/: unsupported protocol scheme \"ftp\"",
       ""},
      // Secret keys often hold "/": the user part still ends at the last "@", and the reason
      // quotes nothing of it.
      {"endpoint with a secret key holding \"/\" in it",
       {{"AWS_ENDPOINT_URL", "https://AKID:wJalr/K7MDENG@127.0.0.1/"}},
       "aws: SSM endpoint https://127.0.0.1/: invalid URL: userinfo holding an unescaped \"/\", "
       "\"?\" or \"#\" (write them as %2F, %3F and %23)",
       ""},
      {"endpoint with a secret key holding \"#\" in it",
       {{"AWS_ENDPOINT_URL_SSM", "http://AKID:wJalr#K7MDENG@127.0.0.1:8080"}},
       "aws: SSM endpoint http://127.0.0.1:8080: invalid URL: userinfo holding an unescaped "
       "\"/\", \"?\" or \"#\" (write them as %2F, %3F and %23)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsmOptions options;
    options.chain.env.home = home.Path();
    options.chain.env.vars = c.vars;
    options.chain.env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://" + imds.Address();
    int asked_before = imds.Accepted();
    auto client = NewSsmClient(options);
    EXPECT_EQ(imds.Accepted(), asked_before);
    if (!c.make_error.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.make_error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    auto out = (*client)->GetParametersByPath({"/p/", true, false, std::nullopt});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.read_error);
    EXPECT_GT(imds.Accepted(), asked_before);
  }
}

// A credential service that takes the request and never answers makes the read fail as a
// time-out, through the credential chain's words and the client's own: a caller that waits and
// tries again on a time-out, and not on a refusal, can tell which it got.
TEST(SsmClientTest, ATimeOutOnTheWayToCredentialsIsStillATimeOut) {
  TempDir home;
  TestServer silent([](ServerConn& c) {
    c.ReadRequest();
    c.Stall();
  });
  const std::string at = "http://" + silent.Address();
  const std::string none =
      "ssm: GetParametersByPath /p/: aws: no credentials found (tried environment keys, web "
      "identity, profile \"default\" of the shared files, container endpoints, instance "
      "metadata): ";
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"instance metadata",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", at}},
       // The token request that is accepted and never answered is what a hop limit of 1 looks
       // like from a container: the message says so.
       none + "instance metadata: no answer to the IMDSv2 token request within 200 ms; in a "
              "container on EC2 the instance's metadata hop limit may be 1"},
      {"container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", at + "/creds"}},
       "ssm: GetParametersByPath /p/: aws: container credentials: GET " + at + "/creds: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsmOptions options;
    options.chain.env.home = home.Path();
    options.chain.env.vars = c.vars;
    options.chain.env.vars["AWS_REGION"] = "us-east-1";
    options.chain.metadata_timeout = 200ms;
    auto client = NewSsmClient(options);
    ASSERT_THAT(client, IsOk());
    EXPECT_THAT((*client)->GetParametersByPath({"/p/", true, false, std::nullopt}),
                FailsWith(StartsWith(c.error_start), ErrorKind::kTimeout));
  }
}

// A moto server of its own for each test (each test runs in a process of its own), on a free
// loopback port, stopped at the end.
class SsmClientMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status started = moto_.Start();
    ASSERT_TRUE(started) << started.error().message();
    endpoint_ = moto_.Endpoint();
  }

  nlohmann::json seed(const std::string& flags = "") {
    Result<std::string> out = moto_.Seed(qb::testing::SourcePath("tests/aws/moto_seed.py"), flags);
    EXPECT_TRUE(out) << out.error().message();
    return nlohmann::json::parse(out.value_or(""), nullptr, false);
  }

  Result<std::unique_ptr<config::SsmClient>> client(const std::string& key,
                                                    const std::string& secret,
                                                    const std::string& token) {
    SsmOptions options;
    options.chain.env.home = dir_.Path();
    options.chain.env.vars = {
        {"AWS_REGION", "us-east-1"},         {"AWS_ACCESS_KEY_ID", key},
        {"AWS_SECRET_ACCESS_KEY", secret},   {"AWS_SESSION_TOKEN", token},
        {"AWS_ENDPOINT_URL_SSM", endpoint_}, {"AWS_EC2_METADATA_DISABLED", "true"}};
    return NewSsmClient(options);
  }

  // Reads every page under path the way the configuration reader does.
  Result<std::vector<config::SsmParameter>> readAll(config::SsmClient& c, const std::string& path,
                                                    int* pages) {
    std::vector<config::SsmParameter> all;
    config::GetParametersByPathInput in{path, true, false, std::nullopt};
    *pages = 0;
    for (;;) {
      auto out = c.GetParametersByPath(in);
      if (!out) {
        return Fail(out.error());
      }
      ++*pages;
      for (const auto& p : (*out)->parameters) {
        all.push_back(*p);
      }
      if (!(*out)->next_token || (*out)->next_token->empty() ||
          (*out)->next_token == in.next_token) {
        return all;
      }
      in.next_token = (*out)->next_token;
    }
  }

  qb::testing::MotoServer moto_;
  TempDir dir_;
  std::string endpoint_;
};

TEST_F(SsmClientMotoTest, ReadsEveryPageDecryptedAndOnlyDirectChildren) {
  seed();
  auto c = client("AKIAANY", "any", "IQo/token+with=");
  ASSERT_TRUE(c) << c.error().message();
  int pages = 0;
  auto all = readAll(**c, "/qb/app", &pages);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(pages, 3);
  std::map<std::string, std::string> got;
  for (const auto& p : *all) {
    got[p.name.value_or("")] = p.value.value_or("");
  }
  ASSERT_EQ(got.size(), 26u);
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/qb/app/key%02d", i);
    char value[32];
    std::snprintf(value, sizeof value, "value %02d", i);
    EXPECT_EQ(got[name], value) << name;  // SecureStrings arrive decrypted
  }
  EXPECT_EQ(got["/qb/app/list"], "a,b,c");
  EXPECT_EQ(got.count("/qb/app/nested/deep"), 0u);

  // A continuation token the service does not know is an error with the service's own words.
  auto bad = (*c)->GetParametersByPath({"/qb/app", true, false, "not-a-token"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("ssm: GetParametersByPath /qb/app: status 500: ", 0), 0u)
      << bad.error().message();
}

TEST_F(SsmClientMotoTest, SignaturesAreCheckedWithAuthenticationOn) {
  nlohmann::json keys = seed("--auth");
  ASSERT_TRUE(keys.is_object()) << keys;
  std::string user_key = keys["user"]["access_key"];
  std::string user_secret = keys["user"]["secret_key"];
  std::string role_key = keys["role"]["access_key"];
  std::string role_secret = keys["role"]["secret_key"];
  std::string role_token = keys["role"]["token"];
  struct Case {
    std::string name, key, secret, token;
    std::string error_start;  // empty when the read succeeds
  };
  const std::vector<Case> cases = {
      {"user keys", user_key, user_secret, "", ""},
      {"assumed role with its session token", role_key, role_secret, role_token, ""},
      {"wrong secret", user_key, user_secret + "x", "",
       "ssm: GetParametersByPath /qb/app/: status 403: SignatureDoesNotMatch: "},
      {"role without its token", role_key, role_secret, "",
       "ssm: GetParametersByPath /qb/app/: status 403: InvalidClientTokenId: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(c.key, c.secret, c.token);
    ASSERT_TRUE(cl) << cl.error().message();
    int pages = 0;
    auto all = readAll(**cl, "/qb/app/", &pages);
    if (c.error_start.empty()) {
      ASSERT_TRUE(all) << all.error().message();
      EXPECT_EQ(all->size(), 26u);
      continue;
    }
    ASSERT_FALSE(all);
    const std::string& msg = all.error().message();
    EXPECT_EQ(msg.rfind(c.error_start, 0), 0u) << msg;
    EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
    if (!role_token.empty()) {
      EXPECT_EQ(msg.find(role_token), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace qb::aws
