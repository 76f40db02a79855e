#include "aws/sigv4.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/moto_server.h"
#include "xnet/test_server.h"
#include "xnet/url.h"

namespace qb::aws {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return system_clock::from_time_t(timegm(&t));
}

std::string header(const xnet::http::Headers& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) {
      return v;
    }
  }
  return "";
}

const Credentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                               std::nullopt, "test"};

// The examples AWS publishes for Signature Version 4.
TEST(SigV4Test, MatchesThePublishedExamples) {
  EXPECT_EQ(
      sigv4::Hex(sigv4::SigningKey(kExampleKeys.secret_access_key, "20120215", "us-east-1", "iam")),
      "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  // The "get-vanilla" case of the signature test suite.
  SigningRequest vanilla{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  SignV4(vanilla, kExampleKeys, SigningScope{"us-east-1", "service", at(2015, 8, 30, 12, 36, 0)});
  EXPECT_EQ(header(vanilla.headers, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(header(vanilla.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  // The IAM ListUsers walk-through, step by step.
  SigningRequest iam{"GET",
                     "/",
                     "Action=ListUsers&Version=2010-05-08",
                     {{"Host", "iam.amazonaws.com"},
                      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                      {"X-Amz-Date", "20150830T123600Z"}},
                     ""};
  std::string signed_headers;
  std::string canonical = sigv4::CanonicalRequest(iam, &signed_headers);
  EXPECT_EQ(canonical,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "content-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sigv4::Sha256Hex(canonical),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  SignV4(iam, kExampleKeys, SigningScope{"us-east-1", "iam", at(2015, 8, 30, 12, 36, 0)});
  EXPECT_EQ(header(iam.headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// botocore's signer is the reference: each case is signed by both and must match byte for byte.
TEST(SigV4Test, MatchesBotocore) {
  struct Case {
    std::string name, method, url;
    xnet::http::Headers headers;
    std::string body, region, service;
    Credentials credentials;
  };
  const std::string ssm_body = R"({"Path":"/qb/app/","WithDecryption":true,"Recursive":false})";
  const xnet::http::Headers ssm_headers = {{"Content-Type", "application/x-amz-json-1.1"},
                                           {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  const std::vector<Case> cases = {
      {"session token with / + =, port in Host", "POST", "http://127.0.0.1:45000/", ssm_headers,
       ssm_body, "us-east-1", "ssm",
       Credentials{"ASIAEXAMPLE", "secret/with+chars=", "IQoJb3JpZ2luX2Vj/abc+def==", {}, ""}},
      {"long-term key on the default https port", "POST",
       "https://ssm.eu-west-1.amazonaws.com:443/", ssm_headers, ssm_body, "eu-west-1", "ssm",
       Credentials{"AKIAEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""}},
      {"next token in the body", "POST", "https://ssm.ap-southeast-2.amazonaws.com/", ssm_headers,
       R"({"Path":"/a/","WithDecryption":true,"Recursive":false,"NextToken":"AAEC/x+y="})",
       "ap-southeast-2", "ssm", Credentials{"AKIA2", "s2", "tok=en", {}, ""}},
      {"path, query and untidy header values",
       "GET",
       "http://example.com:8080/a/b~c/d%20e?b=2&a=1&a=0",
       {{"X-Custom", "  several   spaces  here "}, {"User-Agent", "not signed"}},
       "",
       "us-west-2",
       "execute-api",
       Credentials{"AKIA3", "s3", "", {}, ""}},
  };
  const auto when = at(2026, 12, 15, 14, 10, 30);

  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) {
    input.push_back({{"method", c.method},
                     {"url", c.url},
                     {"headers", c.headers},
                     {"body", c.body},
                     {"region", c.region},
                     {"service", c.service},
                     {"access_key", c.credentials.access_key_id},
                     {"secret_key", c.credentials.secret_access_key},
                     {"token", c.credentials.session_token},
                     {"amz_date", sigv4::AmzDate(when)}});
  }
  testing::TempDir dir;
  std::string in = dir.Write("cases.json", input.dump());
  int code = 0;
  std::string out = xnet::testing::RunCommand(
      "python3 " + qb::testing::SourcePath("tests/aws/botocore_sign.py") + " < " + in, &code);
  ASSERT_EQ(code, 0) << "botocore must be installed (scripts/install-deps); output: " << out;
  nlohmann::json expected = nlohmann::json::parse(out);
  ASSERT_EQ(expected.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto url = xnet::ParseHttpUrl(c.url);
    ASSERT_TRUE(url);
    SigningRequest req;
    req.method = c.method;
    size_t q = url->request_target.find('?');
    req.path = url->request_target.substr(0, q);
    req.query = q == std::string::npos ? "" : url->request_target.substr(q + 1);
    req.headers = c.headers;
    req.headers.emplace_back("Host", url->host_header);
    req.body = c.body;
    SignV4(req, c.credentials, SigningScope{c.region, c.service, when});
    EXPECT_EQ(header(req.headers, "Authorization"), expected[i]["authorization"]);
    EXPECT_EQ(header(req.headers, "X-Amz-Date"), expected[i]["x-amz-date"]);
    EXPECT_EQ(header(req.headers, "X-Amz-Security-Token"), expected[i]["x-amz-security-token"]);
  }
}

TEST(SigV4Test, SigningTwiceReplacesTheEarlierSignature) {
  SigningRequest req{"POST", "/", "", {{"Host", "h"}, {"x-amz-date", "old"}}, "{}"};
  Credentials creds{"AK", "SK", "TOKEN", {}, ""};
  SignV4(req, creds, SigningScope{"us-east-1", "ssm", at(2026, 1, 2, 3, 4, 5)});
  SignV4(req, creds, SigningScope{"us-east-1", "ssm", at(2026, 1, 2, 3, 4, 6)});
  int dates = 0, auths = 0, tokens = 0;
  for (const auto& [n, v] : req.headers) {
    dates += n == "X-Amz-Date" || n == "x-amz-date";
    auths += n == "Authorization";
    tokens += n == "X-Amz-Security-Token";
  }
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(auths, 1);
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(header(req.headers, "X-Amz-Date"), "20260102T030406Z");
  EXPECT_NE(header(req.headers, "Authorization")
                .find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::aws
