// The credential sources that go through STS or a helper process (web identity, role profiles,
// credential_process) and the proxy variables of the service requests: their pure steps against
// tables, then each source reading the Parameter Store from moto, which serves STS beside SSM.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aws/credentials.h"
#include "aws/process_credentials.h"
#include "aws/ssm_client.h"
#include "aws/sso.h"
#include "aws/sts.h"
#include "core/runtime/loop.h"
#include "support/child_process.h"
#include "support/moto_server.h"
#include "support/peer.h"
#include "xnet/test_server.h"

namespace qb::aws {
namespace {

using core::runtime::BlockOn;
using namespace std::chrono_literals;
using testing::TempDir;
using Vars = std::map<std::string, std::string, std::less<>>;

// Tests share this one role. StsTest compares its percent-encoded form letter by letter, so a
// change here needs the same change in the expected query body there.
constexpr char kRole[] = "arn:aws:iam::123456789012:role/qb-role";

// An executable shell script in dir; returns its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  // A file written through a stream gets no execute permission, so the mode has to be set before
  // the path can be run as a command. Writing the same name again replaces the earlier script,
  // which lets a table reuse one file name for all its rows.
  std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CredentialProcessTest, SplitsTheCommandAsAShellWouldWithoutExpandingIt) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    // Empty when the line must split. Otherwise it is the whole expected message, and words is
    // left empty because it is not looked at.
    std::string error;
  };
  // The third row holds the escape rules: inside double quotes a backslash is dropped before a
  // quote or a dollar sign but kept before x, and outside quotes it makes the apostrophe literal.
  // In the fifth row a''b joins into the single word ab, while a lone pair of quotes still counts
  // as a word, an empty one.
  const std::vector<Case> cases = {
      {"helper --profile dev", {"helper", "--profile", "dev"}, ""},
      {"  '/opt/my tools/helper'   \"a b\"\t", {"/opt/my tools/helper", "a b"}, ""},
      {R"(h "say \"hi\" \$HOME \x" it\'s)", {"h", R"(say "hi" $HOME \x)", "it's"}, ""},
      {"h $HOME `id` a;b *", {"h", "$HOME", "`id`", "a;b", "*"}, ""},
      {"h a''b \"\"", {"h", "ab", ""}, ""},
      {"h 'open", {}, "unterminated ' quote"},
      {"h \"open", {}, "unterminated \" quote"},
      {"   ", {}, "empty command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = SplitCommandLine(c.line);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the test function at once, so error() is not asked of a result that
      // holds a value, and the remaining rows are not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.words);
  }
}

TEST(CredentialProcessTest, ReadsVersionOneAnswers) {
  // The clock is passed in, so the expiry rows do not depend on the day the test runs. Against
  // this moment, 00:15:00 on the same day is still good and 23:59:59 the day before is one second
  // too old.
  const auto now = *ParseIso8601("2026-06-01T00:00:00Z");
  // The parser puts this text into each message between "aws: " and the cause, so the table below
  // lists only the causes.
  const std::string who = "credential_process of profile \"p\"";
  struct Case {
    std::string name;
    std::string out;
    std::string error;  // empty when the answer is taken
  };
  // SessionToken and Expiration may both be absent, as the first row shows. Version has to be the
  // number 1: the text "1" is refused with the same message as the number 2. An Expiration that is
  // present but cannot be read fails the answer instead of counting as no expiry.
  const std::vector<Case> cases = {
      {"long-term keys", R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK"})", ""},
      {"temporary keys",
       R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"T",)"
       R"("Expiration":"2026-06-01T00:15:00Z"})",
       ""},
      {"not JSON", "AK SK", "its output is not a JSON object"},
      {"other version", R"({"Version":2,"AccessKeyId":"AK","SecretAccessKey":"SK"})",
       "its output is not of Version 1"},
      {"version as text", R"({"Version":"1","AccessKeyId":"AK","SecretAccessKey":"SK"})",
       "its output is not of Version 1"},
      {"no secret", R"({"Version":1,"AccessKeyId":"AK"})",
       "its output has no AccessKeyId or no SecretAccessKey"},
      {"expired",
       R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"2026-05-31T23:59:59Z"})",
       "the credentials it gave expired at 2026-05-31T23:59:59Z"},
      {"unreadable expiry",
       R"({"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","Expiration":"soon"})",
       "its Expiration is not a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseProcessCredentials(c.out, who, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "aws: " + who + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, "AK");
    EXPECT_EQ(got->secret_access_key, "SK");
    EXPECT_EQ(got->source, "credential_process");
  }
}

// A helper that hangs or floods is killed; its exit status, signal and the first line of its
// standard error name the cause; what it printed on standard output never shows.
TEST(CredentialProcessTest, BoundsTheHelperAndNamesWhyItFailed) {
  TempDir dir;
  // Unlike in the parsing test, this prefix already includes "aws: ", because here the finished
  // message of CredentialProcess is compared.
  const std::string who = "aws: credential_process of profile \"p\"";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The first row ends its stderr line with a carriage return and a newline, and neither reaches
  // the message. In the second row the escape byte turns into a question mark while the printable
  // rest, [31mred, stays. The last two rows use exec so that the process being killed is sleep or
  // yes itself and not a shell waiting for it.
  const std::vector<Case> cases = {
      {"exit status and first stderr line",
       "echo '{\"SecretAccessKey\":\"hidden-secret\"}'\nprintf 'login expired\\r\\nmore\\n' >&2\n"
       "exit 3\n",
       who + " exited with status 3: login expired"},
      {"escape sequences in stderr", "printf '\\033[31mred\\n' >&2\nexit 1\n",
       who + " exited with status 1: ?[31mred"},
      {"killed by a signal", "kill -TERM $$\n", who + " was killed by signal 15"},
      // The agent's own settings (the API token among them) are not handed to the helper.
      {"no agent settings in its environment",
       "echo \"token=[$QB_API_TOKEN] other=[$QB_OTHER_KEPT_NOT]$AWS_TEST_KEPT\" >&2\nexit 5\n",
       who + " exited with status 5: token=[] other=[]kept"},
      {"hangs", "exec sleep 60\n", who + " did not finish within 300 ms and was killed"},
      {"floods", "exec yes\n", who + " wrote more than 65536 bytes and was killed"},
  };
  ::setenv("QB_API_TOKEN", "agent-api-token", 1);
  ::setenv("QB_OTHER_KEPT_NOT", "x", 1);
  ::setenv("AWS_TEST_KEPT", "kept", 1);
  // All rows end in an error, so the loop needs no branch for success and compares whole messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = script(dir, "helper", c.body);
    ProcessLimits limits;
    // Only the time limit is changed, and the "hangs" row quotes it as 300 ms. The 65536 bytes in
    // the "floods" row come from the default of ProcessLimits. The short limit applies to the
    // quick rows as well, so their scripts must stay quick.
    limits.timeout = 300ms;
    // The path is given as a whole command line, which is split into words. A temporary directory
    // with a blank in its name would therefore break the command in two.
    auto got = BlockOn(CredentialProcess(path, "p", limits));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The variables were set on the test process itself, which the other tests in this program
  // share, so they are taken out again after the loop.
  for (const char* name : {"QB_API_TOKEN", "QB_OTHER_KEPT_NOT", "AWS_TEST_KEPT"}) {
    ::unsetenv(name);
  }
  // A command that cannot be started has no exit status to report, so the message names the
  // program and the system's reason. Only the first word, nowhere, appears in it; the argument
  // after the blank is left out.
  auto missing = BlockOn(CredentialProcess(dir / "nowhere arg", "p", ProcessLimits{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            who + ": " + (dir / "nowhere") + ": cannot start: No such file or directory");
}

TEST(StsTest, ChoosesTheEndpointAndReadsTheAnswer) {
  struct Case {
    std::string name;
    Vars vars;
    std::string region, endpoint;
  };
  // The rows fix the order of choice: AWS_ENDPOINT_URL_STS, then AWS_ENDPOINT_URL, then the public
  // host of the region, then the global host when the region is empty.
  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS sends the choice back to the public host even though a
  // variable is set.
  const std::vector<Case> cases = {
      {"regional", {}, "eu-central-1", "https://sts.eu-central-1.amazonaws.com"},
      {"China", {}, "cn-north-1", "https://sts.cn-north-1.amazonaws.com.cn"},
      {"no region: global", {}, "", "https://sts.amazonaws.com"},
      {"service variable first",
       {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       "us-east-1",
       "http://127.0.0.1:1"},
      {"general variable",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       "us-east-1",
       "http://127.0.0.1:2"},
      // The Parameter Store's own variable is not STS's.
      {"SSM variable",
       {{"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:3"}},
       "us-east-1",
       "https://sts.us-east-1.amazonaws.com"},
      {"ignored",
       {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "us-east-1",
       "https://sts.us-east-1.amazonaws.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new Environment, so neither the variables of the row before nor those
    // of the machine running the test can decide the endpoint.
    Environment env;
    env.vars = c.vars;
    EXPECT_EQ(StsEndpoint(env, c.region), c.endpoint);
  }
  // Action and Version come first, then the parameters in the order given. A blank becomes %20 and
  // not a plus sign, and a real plus sign becomes %2B, so "a b+c" turns into a%20b%2Bc and reads
  // back unchanged.
  EXPECT_EQ(StsQueryBody("AssumeRole", {{"RoleArn", kRole}, {"RoleSessionName", "a b+c"}}),
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole"
            "%2Fqb-role&RoleSessionName=a%20b%2Bc");

  // The sample has an entity in the secret, characters in the token that must come through
  // untouched, and a fraction of a second in the expiry. The checks below expect s&k for the
  // secret and the expiry cut to the whole second, 03:04:05.
  auto creds = ParseStsCredentials(
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAX</AccessKeyId>"
      "<SecretAccessKey>s&amp;k</SecretAccessKey><SessionToken>t/+=</SessionToken>"
      "<Expiration>2030-01-02T03:04:05.123Z</Expiration></Credentials></AssumeRoleResult>"
      "</AssumeRoleResponse>",
      "assumed role");
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->access_key_id, "ASIAX");
  EXPECT_EQ(creds->secret_access_key, "s&k");
  EXPECT_EQ(creds->session_token, "t/+=");
  EXPECT_EQ(creds->expiration, ParseIso8601("2030-01-02T03:04:05Z"));
  // The answers to refuse are an empty one, one without a secret key, and one whose keys stand
  // outside a Credentials element. The last shows that finding the key elements somewhere in the
  // text is not enough.
  for (const char* bad : {"", "<Credentials><AccessKeyId>A</AccessKeyId></Credentials>",
                          "<AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseStsCredentials(bad, "assumed role"));
  }
}

// Profiles that can never give credentials fail before any request, with the profile named.
TEST(RoleProfileTest, RefusesProfilesThatCannotWork) {
  TempDir home;
  // Each profile breaks one rule. Profile mfa names a as its source, which is part of the loop,
  // yet the MFA message is expected, so that check has to come before the source is followed.
  // Profile nothing exists but holds only a region, unlike nobody, which is in neither file. The
  // sso profile finds its session, but the session lacks sso_region.
  home.Write(".aws/config",
             "[profile a]\nrole_arn = " + std::string(kRole) +
                 "\nsource_profile = b\n"
                 "[profile b]\nrole_arn = " +
                 kRole +
                 "\nsource_profile = c\n"
                 "[profile c]\nrole_arn = " +
                 kRole +
                 "\nsource_profile = a\n"
                 "[profile orphan]\nrole_arn = " +
                 kRole +
                 "\nsource_profile = nobody\n"
                 "[profile bare]\nrole_arn = " +
                 kRole +
                 "\n"
                 "[profile mfa]\nrole_arn = " +
                 kRole +
                 "\nsource_profile = a\nmfa_serial = arn:aws:iam::1:mfa/x\n"
                 "[profile odd]\nrole_arn = " +
                 kRole +
                 "\ncredential_source = Somewhere\n"
                 "[profile empty-source]\nrole_arn = " +
                 kRole +
                 "\nsource_profile = nothing\n[profile nothing]\nregion = us-east-1\n"
                 "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
                 "[sso-session corp]\nsso_start_url = https://corp.example/start\n");
  struct Case {
    std::string profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a",
       "aws: the source_profile settings of profiles \"a\" -> \"b\" -> \"c\" -> \"a\" form "
       "a loop"},
      {"orphan",
       "aws: profile \"nobody\", the source_profile of profile \"orphan\", not found in " +
           home.Path() + "/.aws/credentials or " + home.Path() + "/.aws/config"},
      {"bare",
       "aws: profile \"bare\" has role_arn but no source_profile, credential_source or "
       "web_identity_token_file"},
      {"mfa",
       "aws: profile \"mfa\" needs an MFA code (mfa_serial), which an agent cannot ask "
       "anyone for"},
      {"odd",
       "aws: profile \"odd\": credential_source \"Somewhere\" is not Environment, "
       "EcsContainer or Ec2InstanceMetadata"},
      {"empty-source",
       "aws: profile \"nothing\", the source_profile of profile \"empty-source\", has no "
       "credentials"},
      {"sso", "aws: profile \"sso\": IAM Identity Center needs sso_region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ChainOptions o;
    o.env.home = home.Path();
    // The endpoint is a loopback port where no server is expected, so a chain that sent a request
    // would report a connection error instead of the message in the table. With instance metadata
    // turned off, the chain cannot look there for credentials either.
    o.env.vars = {{"AWS_PROFILE", c.profile},
                  {"AWS_REGION", "us-east-1"},
                  {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                  {"AWS_EC2_METADATA_DISABLED", "true"}};
    DefaultChain chain(o);
    auto got = BlockOn(chain.ResolveCredentials());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// IAM Identity Center: the token that signing in cached (found by the SHA-1 of the session
// name, or of the start URL for the older settings) is exchanged at the portal for the role's
// credentials. The token never shows in a message, not even when the portal echoes it.
TEST(SsoTest, ExchangesTheCachedTokenAtThePortal) {
  const std::string token = "aoaAAAAAGcached-sso-access-token-1234567890";
  xnet::testing::TestServer portal([&](xnet::testing::ServerConn& c) {
    std::string req = c.ReadRequest();
    // Calling rfind with position 0 can match only at the very start, which makes it a prefix test
    // for the request line.
    bool ok = req.find("\r\nx-amz-sso_bearer_token: " + token + "\r\n") != std::string::npos &&
              req.rfind(
                  "GET /federation/credentials?account_id=111122223333&role_name=Read%20Only "
                  "HTTP/1.1\r\n",
                  0) == 0;
    // The refusal repeats the token on purpose, so the "other-role" row can check that the client
    // replaces it. The expiration is in milliseconds since 1970: 1924992000000 is
    // 2031-01-01T00:00:00Z, the time compared at the end of the loop.
    std::string body =
        ok ? R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret",)"
             R"("sessionToken":"sso-session","expiration":1924992000000}})"
           : R"({"message":"Session token not found or invalid: )" + token + R"("})";
    c.Write("HTTP/1.1 " + std::string(ok ? "200 OK" : "401 Unauthorized") +
            "\r\nx-amzn-ErrorType: UnauthorizedException\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  TempDir home;
  // Profiles session and other-role share the corp session and so the same cached token; they
  // differ in the role, and the portal refuses Admin. Profiles legacy and stale carry their start
  // URL themselves, so their cache files are found by that URL.
  home.Write(".aws/config",
             "[profile session]\nsso_session = corp\nsso_account_id = 111122223333\n"
             "sso_role_name = Read Only\n"
             "[profile legacy]\nsso_start_url = https://legacy.example/start\nsso_region = "
             "eu-west-1\nsso_account_id = 111122223333\nsso_role_name = Read Only\n"
             "[profile other-role]\nsso_session = corp\nsso_account_id = 111122223333\n"
             "sso_role_name = Admin\n"
             "[profile gone]\nsso_session = nowhere\nsso_account_id = 1\nsso_role_name = r\n"
             "[profile stale]\nsso_start_url = https://stale.example/start\nsso_region = "
             "eu-west-1\nsso_account_id = 1\nsso_role_name = r\n"
             "[sso-session corp]\nsso_start_url = https://corp.example/start\n"
             "sso_region = eu-central-1\nsso_registration_scopes = sso:account:access\n");
  const std::string cache = home.Path() + "/.aws/sso/cache/";
  home.Write(".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json",
             R"({"accessToken":")" + token + R"(","expiresAt":"2099-01-01T00:00:00Z"})");
  // This expiry ends in UTC where the other cache file has Z. The "legacy" row succeeds only if
  // both spellings are read as a time.
  home.Write(".aws/sso/cache/44f131d851233caf8935977bab57d47642050afc.json",
             R"({"startUrl":"https://legacy.example/start","accessToken":")" + token +
                 R"(","expiresAt":"2099-01-01T00:00:00UTC"})");
  // The path comes from the code under test because the expected message quotes it in full. Write
  // wants a path relative to home, so the next step cuts off home and the slash after it:
  // /tmp/x/.aws/sso/cache/... becomes .aws/sso/cache/...
  const std::string stale_cache =
      SsoCachePath(Environment{{}, home.Path()}, "https://stale.example/start");
  home.Write(stale_cache.substr(home.Path().size() + 1),
             R"({"accessToken":")" + token + R"(","expiresAt":"2020-01-01T00:00:00Z"})");
  struct Case {
    std::string profile;
    std::string error;  // empty when credentials come back
  };
  const std::vector<Case> cases = {
      {"session", ""},
      {"legacy", ""},
      {"other-role",
       "aws: GetRoleCredentials 111122223333/Admin: status 401: Session token not found or "
       "invalid: [redacted]"},
      {"gone", "aws: profile \"gone\": sso-session \"nowhere\" not found in " + home.Path() +
                   "/.aws/config"},
      {"stale", "aws: profile \"stale\": the IAM Identity Center token cached in " + stale_cache +
                    " expired at 2020-01-01T00:00:00Z; sign in again with aws sso login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ChainOptions o;
    o.env.home = home.Path();
    // AWS_ENDPOINT_URL_SSO leads the exchange to the local portal; without it the request would go
    // to the real service of the region.
    o.env.vars = {{"AWS_PROFILE", c.profile},
                  {"AWS_REGION", "us-east-1"},
                  {"AWS_ENDPOINT_URL_SSO", "http://" + portal.Address()},
                  {"AWS_EC2_METADATA_DISABLED", "true"}};
    DefaultChain chain(o);
    auto got = BlockOn(chain.ResolveCredentials());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->access_key_id, "ASIASSO");
    EXPECT_EQ(got->secret_access_key, "sso-secret");
    EXPECT_EQ(got->session_token, "sso-session");
    EXPECT_EQ(got->source, "sso");
    EXPECT_EQ(got->expiration, ParseIso8601("2031-01-01T00:00:00Z"));
  }
  // The file written for corp above already depends on this name. Stating it again with a fixed
  // home checks the directory and the hash alone, without a portal or a chain.
  EXPECT_EQ(SsoCachePath(Environment{{}, "/h"}, "corp"),
            "/h/.aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json");
}

// Each source, set up as an operator would, finds its credentials through moto's STS (or the
// helper) and reads the Parameter Store with them. Web identity runs while moto checks no
// signatures (it cannot take the unsigned web identity call with checks on); the role profiles
// and the helper run after, with signatures checked, so a read only passes with the keys the
// chain really got.
class CredentialSourcesMotoTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on a
  // running server.
  void SetUp() override {
    Status started = moto_.Start();
    ASSERT_TRUE(started) << started.error().message();
  }

  // Parsing runs with exceptions turned off, so a failed script or unreadable output gives a
  // discarded JSON value instead of a throw. A caller that needs the keys must check for an object
  // first, as the signed half of the next test does.
  nlohmann::json seed(const std::string& flags = "") {
    Result<std::string> out = moto_.Seed(qb::testing::SourcePath("tests/aws/moto_seed.py"), flags);
    EXPECT_TRUE(out) << out.error().message();
    return nlohmann::json::parse(out.value_or(""), nullptr, false);
  }

  // The given variables are laid over the defaults, so a test can replace one, as the proxy test
  // does with AWS_ENDPOINT_URL. Only the variables listed here and those passed in get into the
  // result.
  Environment env(const Vars& vars) {
    Environment e;
    e.home = home_.Path();
    e.vars = {{"AWS_REGION", "us-east-1"},
              {"AWS_ENDPOINT_URL", moto_.Endpoint()},
              {"AWS_EC2_METADATA_DISABLED", "true"}};
    for (const auto& [k, v] : vars) {
      e.vars[k] = v;
    }
    return e;
  }

  // The credentials the chain finds, and the outcome of one read with a client of the same
  // settings.
  struct Outcome {
    Result<Credentials> credentials;
    Result<std::optional<config::GetParametersByPathOutput>> read;
  };
  // The credentials are resolved by a chain made here, while the client receives the options and
  // not that chain. Both work from the same settings, so a failure of the chain should show in
  // both halves of the outcome.
  Outcome run(const Vars& vars) {
    ChainOptions o;
    o.env = env(vars);
    // This replaces the default time limit for helper processes, leaving the scripts plenty of
    // time on a slow machine.
    o.process_timeout = 60s;
    DefaultChain chain(o);
    // The read starts out as a failure, so a client that could not be made leaves an error there
    // and not something that looks like a result.
    Outcome out{BlockOn(chain.ResolveCredentials()), Fail("not read")};
    SsmOptions options;
    options.chain = o;
    auto client = NewSsmClient(options);
    // ASSERT would not compile here, because it returns without a value and this function returns
    // an Outcome. Hence the EXPECT followed by a plain check before the client is used.
    EXPECT_TRUE(client) << client.error().message();
    if (client) {
      out.read = (*client)->GetParametersByPath({"/qb/app/", true, false, std::nullopt});
    }
    return out;
  }

  qb::testing::MotoServer moto_;
  TempDir home_;
};

TEST_F(CredentialSourcesMotoTest, EachSourceReadsAParameter) {
  seed();
  const std::string token = home_.Write("token", "eyJhbGciOiJSUzI1NiJ9.web-identity-token\n");
  home_.Write(".aws/config", "[profile web]\nrole_arn = " + std::string(kRole) +
                                 "\nweb_identity_token_file = " + token +
                                 "\nrole_session_name = qb-test\n");
  struct Case {
    std::string name;
    Vars vars;
    std::string source;
  };
  for (const Case& c : std::vector<Case>{
           {"web identity from the environment",
            {{"AWS_ROLE_ARN", kRole},
             {"AWS_WEB_IDENTITY_TOKEN_FILE", token},
             {"AWS_ROLE_SESSION_NAME", "pod"}},
            "web identity"},
           {"web identity in the profile", {{"AWS_PROFILE", "web"}}, "web identity"},
       }) {
    SCOPED_TRACE(c.name);
    Outcome got = run(c.vars);
    ASSERT_TRUE(got.credentials) << got.credentials.error().message();
    EXPECT_EQ(got.credentials->source, c.source);
    // AWS gives temporary access keys the prefix ASIA and long-term ones AKIA, so this shows that
    // the role was assumed. The expiry checked next is the other mark of temporary credentials.
    EXPECT_EQ(got.credentials->access_key_id.substr(0, 4), "ASIA");
    EXPECT_TRUE(got.credentials->expiration);
    ASSERT_TRUE(got.read) << got.read.error().message();
    EXPECT_EQ((*got.read)->parameters.size(), 10u);
  }

  nlohmann::json keys = seed("--auth");
  // A failed seed would return a value that is not an object, and the lookups below could not work
  // on it.
  ASSERT_TRUE(keys.is_object()) << keys;
  const std::string user_key = keys["user"]["access_key"];
  const std::string user_secret = keys["user"]["secret_key"];
  const std::string later = "2099-01-01T00:00:00Z";
  auto helper = [&](const std::string& name, const std::string& body) {
    return script(home_, name, body);
  };
  // Each inner pair starts with a string, so nlohmann::json builds an object from this list and
  // not an array of arrays.
  const std::string answer = nlohmann::json{
      {"Version", 1},
      {"AccessKeyId", user_key},
      {"SecretAccessKey", user_secret},
      {"Expiration", later}}.dump();
  // The argument with a blank in it arrives whole: the command is split, not run by a shell.
  const std::string good =
      helper("good", "[ \"$1\" = 'two words' ] || exit 9\necho '" + answer + "'\n");
  // The helper prints a complete, valid answer and then exits with 4. The row passes only if the
  // exit status outweighs the output, and only the first of the two stderr lines belongs in the
  // message.
  const std::string failing = helper("failing", "echo '" + answer +
                                                    "'\necho 'helper: not signed in' >&2\n"
                                                    "echo second line >&2\nexit 4\n");
  // The real secret is put into the broken output so that the search for it in the error message
  // below has something to find if the output were ever quoted.
  const std::string bad_json = helper("bad-json", "echo 'Version 1 " + user_secret + "'\n");
  const std::string expired =
      helper("expired", "echo '" +
                            nlohmann::json{{"Version", 1},
                                           {"AccessKeyId", user_key},
                                           {"SecretAccessKey", user_secret},
                                           {"Expiration", "2020-01-01T00:00:00Z"}}
                                .dump() +
                            "'\n");
  // The wrong profile has a known key id with one letter added to its secret. The server can look
  // up the user, but the signature does not match, which leads to the 403 of the "denied" row.
  home_.Write(".aws/credentials", "[base]\naws_access_key_id = " + user_key +
                                      "\naws_secret_access_key = " + user_secret +
                                      "\n[wrong]\naws_access_key_id = " + user_key +
                                      "\naws_secret_access_key = " + user_secret + "x\n");
  // This writes over the earlier config, so profile web no longer exists from here on. Profile
  // second takes first as its source, which itself starts from base, so its credentials need two
  // role changes in a row.
  home_.Write(".aws/config", "[profile first]\nrole_arn = " + std::string(kRole) +
                                 "\nsource_profile = base\n"
                                 "[profile second]\nrole_arn = " +
                                 kRole +
                                 "\nsource_profile = first\nrole_session_name = second\n"
                                 "[profile denied]\nrole_arn = " +
                                 kRole +
                                 "\nsource_profile = wrong\n"
                                 "[profile good]\ncredential_process = " +
                                 good +
                                 " 'two words'\n"
                                 "[profile failing]\ncredential_process = " +
                                 failing +
                                 "\n"
                                 "[profile bad-json]\ncredential_process = " +
                                 bad_json +
                                 "\n"
                                 "[profile expired]\ncredential_process = " +
                                 expired + "\n");
  struct Signed {
    std::string profile;
    std::string source;  // empty when the chain fails
    // Only the start is compared, because the "denied" message goes on with the server's own
    // wording after the error code.
    std::string error_start;
  };
  const std::vector<Signed> cases = {
      {"first", "assumed role", ""},
      {"second", "assumed role", ""},
      {"good", "credential_process", ""},
      {"denied", "",
       "aws: AssumeRole " + std::string(kRole) + ": status 403: SignatureDoesNotMatch: "},
      {"failing", "",
       "aws: credential_process of profile \"failing\" exited with status 4: helper: not signed "
       "in"},
      {"bad-json", "",
       "aws: credential_process of profile \"bad-json\": its output is not a JSON "
       "object"},
      {"expired", "",
       "aws: credential_process of profile \"expired\": the credentials it gave expired at "
       "2020-01-01T00:00:00Z"},
  };
  for (const Signed& c : cases) {
    SCOPED_TRACE(c.profile);
    Outcome got = run({{"AWS_PROFILE", c.profile}});
    if (!c.source.empty()) {
      ASSERT_TRUE(got.credentials) << got.credentials.error().message();
      EXPECT_EQ(got.credentials->source, c.source);
      ASSERT_TRUE(got.read) << got.read.error().message();
      EXPECT_EQ((*got.read)->parameters.size(), 10u);
      continue;
    }
    ASSERT_FALSE(got.credentials);
    const std::string& message = got.credentials.error().message();
    EXPECT_EQ(message.substr(0, c.error_start.size()), c.error_start) << message;
    EXPECT_EQ(message.find(user_secret), std::string::npos) << message;
    ASSERT_FALSE(got.read);
    // The client puts the operation and path in front and passes on the chain's message unchanged,
    // so an operator sees the same cause from either side.
    EXPECT_EQ(got.read.error().message(), "ssm: GetParametersByPath /qb/app/: " + message);
  }
}

// The Parameter Store and STS behind a forwarding proxy that alone can resolve the endpoint's
// name: tinyproxy runs in a mount namespace of its own whose /etc/hosts names moto, so a read
// that does not go through the proxy cannot find the host.
TEST_F(CredentialSourcesMotoTest, TakesTheProxyFromTheEnvironment) {
  seed();
  TempDir peers;
  const std::string hosts = peers.Write("hosts", "127.0.0.1 localhost\n127.0.0.1 moto.qb.test\n");
  qb::testing::Peer proxy(peers, "tinyproxy", [&](uint16_t port) {
    // The stream is a temporary that closes at the end of this statement, so the configuration is
    // complete on disk before the command that reads it is returned.
    std::ofstream(peers / "tinyproxy.conf")
        << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\n"
        << "LogFile \"" << (peers / "tinyproxy.log") << "\"\n"
        << "PidFile \"" << (peers / "tinyproxy.pid") << "\"\nAllow 127.0.0.1\n";
    // The two arguments after the script become $0 and $1: the hosts file to mount and the
    // configuration to use. The mount is seen only inside the new namespace, so the test process
    // keeps the normal /etc/hosts. The exec puts tinyproxy in the shell's place, and -d keeps it
    // in the foreground, so the started process is the proxy itself.
    return std::vector<std::string>{
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" /etc/hosts && exec /usr/bin/tinyproxy -d -c \"$1\"",
        hosts,
        peers / "tinyproxy.conf"};
  });
  ASSERT_TRUE(proxy.Up()) << proxy.Errors();
  const std::string proxy_url = "http://" + proxy.Addr();
  const std::string named =
      "http://moto.qb.test:" + moto_.Endpoint().substr(moto_.Endpoint().rfind(':') + 1);
  const std::string token = home_.Write("token", "eyJhbGciOiJSUzI1NiJ9.web-identity-token\n");
  struct Case {
    std::string name;
    Vars vars;
    bool reads;
  };
  // The endpoint is plain http, so HTTPS_PROXY must have no effect on it. NO_PROXY with qb.test
  // also covers moto.qb.test below it, and no_proxy is a comma-separated list in which a later
  // entry counts too. The STS row replaces the fixed keys so that the role and token file are
  // used, which sends the STS call through the proxy as well.
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
      {"http_proxy", {{"http_proxy", proxy_url}}, true},
      {"STS through the proxy too",
       {{"HTTP_PROXY", proxy_url},
        {"AWS_ACCESS_KEY_ID", ""},
        {"AWS_SECRET_ACCESS_KEY", ""},
        {"AWS_ROLE_ARN", kRole},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", token}},
       true},
      {"no proxy variable", {}, false},
      {"HTTPS_PROXY is for https endpoints", {{"HTTPS_PROXY", proxy_url}}, false},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "qb.test"}}, false},
      {"no_proxy names the host",
       {{"HTTP_PROXY", proxy_url}, {"no_proxy", "other.example,moto.qb.test"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With fixed keys the chain needs no request of its own, so in most rows only the Parameter
    // Store read depends on the proxy. The made-up keys are enough because the server was seeded
    // without signature checks.
    Vars vars = {{"AWS_ENDPOINT_URL", named},
                 {"AWS_ACCESS_KEY_ID", "AKIAPROXY"},
                 {"AWS_SECRET_ACCESS_KEY", "proxy-secret"}};
    for (const auto& [k, v] : c.vars) {
      vars[k] = v;
    }
    Outcome got = run(vars);
    if (c.reads) {
      ASSERT_TRUE(got.read) << got.read.error().message();
      EXPECT_EQ((*got.read)->parameters.size(), 10u);
      continue;
    }
    ASSERT_FALSE(got.read);
    // A refused connection or a proxy error would also make the read fail. Asking for the host
    // name together with "no such host" shows that the client tried to resolve the name itself,
    // without the proxy.
    EXPECT_NE(got.read.error().message().find("moto.qb.test"), std::string::npos)
        << got.read.error().message();
    EXPECT_NE(got.read.error().message().find("no such host"), std::string::npos)
        << got.read.error().message();
  }
}

}  // namespace
}  // namespace qb::aws
