// Feeds one input to the readers of what AWS services answer: the Parameter Store's answer to
// GetParametersByPath (a page of parameters, or an error in JSON, XML, HTML or plain text) as the
// SSM client receives it over its transport, the description of an error answer with the secrets
// blanked out, the credential document of the container endpoint and of instance metadata, the
// role listing of instance metadata and the time stamps of credential documents; the answers of
// STS (AssumeRole, AssumeRoleWithWebIdentity: XML), of a credential_process helper (JSON
// Version 1), of the IAM Identity Center portal (GetRoleCredentials) and the token cache file
// that signing in to it leaves.
//
// Input layout: a flags byte, then the text. The text is the Parameter Store's byte stream (cut
// into reads at NUL bytes when flag 0x01 is set), the error body, the credential document, the
// role listing, the time stamp, the STS answer, the helper's output, the portal's answer and the
// token cache file. With flag 0x02 the text's first line is instead the secret
// key that error descriptions must blank out, and the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/credentials.h"
#include "aws/process_credentials.h"
#include "aws/ssm_client.h"
#include "aws/sso.h"
#include "aws/sts.h"
#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "xnet/proxy/scripted_proxy.h"

namespace {

using qb::aws::Credentials;
using qb::xnet::proxy::testing::ProxyScript;
using qb::xnet::proxy::testing::ScriptedDialer;

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY";
constexpr std::string_view kToken = "FQoGZXIvYXdzEFUZZSESSIONTOKEN/abc+def==";

using qb::fuzz::check;

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

void fuzzParameterStore(uint8_t flags, std::string_view text) {
  auto script = qb::fuzz::ScriptOf(text, (flags & 0x01) != 0);
  qb::xnet::http::TransportOptions transport;
  transport.opener = qb::xnet::http::OpenerFrom(
      std::make_shared<ScriptedDialer>(std::vector<std::shared_ptr<ProxyScript>>{script}));
  transport.max_body_bytes = 1 << 16;
  qb::aws::SsmOptions options;
  options.chain.env.vars = {{"AWS_REGION", "eu-west-1"},
                            {"AWS_ACCESS_KEY_ID", "ASIAFUZZ"},
                            {"AWS_SECRET_ACCESS_KEY", std::string(kSecret)},
                            {"AWS_SESSION_TOKEN", std::string(kToken)},
                            {"AWS_ENDPOINT_URL_SSM", "http://ssm.example"}};
  options.chain.env.home = "/nonexistent";
  options.transport = std::make_shared<qb::xnet::http::logTransport>(transport);
  auto client = qb::aws::NewSsmClient(std::move(options));
  check(client.has_value());
  qb::config::GetParametersByPathInput in;
  in.path = "/qb/";
  auto page = (*client)->GetParametersByPath(in);
  if (!page) {
    const std::string& m = page.error().message();
    check(m.starts_with("ssm: GetParametersByPath /qb/: "));
    check(!contains(m, kSecret) && !contains(m, kToken));
  }
  qb::core::runtime::BlockOn(qb::fuzz::YieldOnce());
}

// The secret cannot appear in the description, unless the description's own text makes it: a
// secret with a bracket or inside "[redacted]" can be formed anew by the replacement and the
// characters beside it, one with a space, a colon or a dot by the separators ": " and the "..."
// of a cut text, and one inside "status NNN" by the status. Real keys hold none of those. A secret
// under 16 bytes is not searched for at all: it cannot be told apart from the answer's own words,
// and it stays out of the description by construction (only the answer's code and message are
// quoted, which the endpoint wrote).
void fuzzErrorAnswer(uint8_t flags, std::string_view text) {
  Credentials creds;
  creds.access_key_id = "ASIAFUZZ";
  creds.secret_access_key = std::string(kSecret);
  creds.session_token = std::string(kToken);
  std::string_view body = text;
  if ((flags & 0x02) != 0) {
    const size_t nl = text.find('\n');
    creds.secret_access_key = std::string(text.substr(0, nl));
    body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  const int status = 400 + (flags >> 2);
  const std::string out = qb::aws::DescribeErrorAnswer(status, body, creds);
  const std::string head = "status " + std::to_string(status);
  check(out.starts_with(head));
  const std::string_view rest = std::string_view(out).substr(head.size());
  const std::string& secret = creds.secret_access_key;
  const bool formed = secret.size() < 16 || secret.find_first_of("[]. :") != std::string::npos ||
                      std::string_view("[redacted]").find(secret) != std::string_view::npos ||
                      head.find(secret) != std::string::npos;
  check(formed || !contains(rest, secret));
  check(!contains(out, kToken));
}

std::string iso8601(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  check(gmtime_r(&secs, &tm) != nullptr);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void fuzzCredentialDocument(std::string_view text) {
  auto creds = qb::aws::ParseCredentialDocument(text, "container");
  if (!creds) {
    check(creds.error().message().starts_with("aws: container credentials: "));
    return;
  }
  check(!creds->access_key_id.empty() && !creds->secret_access_key.empty());
  check(creds->source == "container");
  // What was read, written back as a document, reads the same.
  nlohmann::json doc = {{"Code", "Success"},
                        {"AccessKeyId", creds->access_key_id},
                        {"SecretAccessKey", creds->secret_access_key},
                        {"Token", creds->session_token}};
  if (creds->expiration) {
    doc["Expiration"] = iso8601(*creds->expiration);
  }
  auto again = qb::aws::ParseCredentialDocument(
      doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "container");
  check(again.has_value() && again->access_key_id == creds->access_key_id &&
        again->secret_access_key == creds->secret_access_key &&
        again->session_token == creds->session_token);
  check(again->expiration.has_value() == creds->expiration.has_value());
}

void fuzzTimeStamp(std::string_view text) {
  auto t = qb::aws::ParseIso8601(text);
  if (!t) {
    return;
  }
  const std::string written = iso8601(*t);
  // Four-digit years only: the reader takes at most four digits of the year.
  if (written.size() == 20 && written[0] != '-') {
    auto again = qb::aws::ParseIso8601(written);
    check(again.has_value() && *again == *t);
  }
}

void fuzzRoleListing(std::string_view text) {
  const std::string role = qb::aws::ImdsRoleName(text);
  check(role.find('\n') == std::string::npos && text.starts_with(role));
}

std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c == '&'   ? std::string("&amp;")
           : c == '<' ? std::string("&lt;")
           : c == '>' ? std::string("&gt;")
                      : std::string(1, c);
  }
  return out;
}

void fuzzStsAnswer(std::string_view text) {
  auto creds = qb::aws::ParseStsCredentials(text, "assumed role");
  if (!creds) {
    const std::string& m = creds.error().message();
    check(m == "aws: assumed role: the answer holds no credentials" ||
          m == "aws: assumed role: the answer has no access key");
    return;
  }
  check(!creds->access_key_id.empty() && !creds->secret_access_key.empty());
  // What was read, written back as an answer, reads the same.
  std::string again_text = "<AssumeRoleResponse><Credentials><AccessKeyId>" +
                           escapeXml(creds->access_key_id) + "</AccessKeyId><SecretAccessKey>" +
                           escapeXml(creds->secret_access_key) +
                           "</SecretAccessKey><SessionToken>" + escapeXml(creds->session_token) +
                           "</SessionToken></Credentials></AssumeRoleResponse>";
  auto again = qb::aws::ParseStsCredentials(again_text, "assumed role");
  check(again.has_value() && again->access_key_id == creds->access_key_id &&
        again->secret_access_key == creds->secret_access_key &&
        again->session_token == creds->session_token);
}

// The helper's output holds the secret key: a refusal is one of the fixed reasons, or quotes the
// expiry time alone, so that no secret can reach the log through it.
void fuzzProcessOutput(std::string_view text) {
  const auto now = *qb::aws::ParseIso8601("2026-06-01T00:00:00Z");
  auto creds = qb::aws::ParseProcessCredentials(text, "credential_process of profile \"p\"", now);
  if (!creds) {
    const std::string prefix = "aws: credential_process of profile \"p\": ";
    const std::string& m = creds.error().message();
    check(m.starts_with(prefix));
    const std::string reason = m.substr(prefix.size());
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    std::string expiry;
    if (doc.is_object() && doc.contains("Expiration") && doc["Expiration"].is_string()) {
      expiry = doc["Expiration"].get<std::string>();
      for (char& c : expiry) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          c = '?';
        }
      }
    }
    check(reason == "its output is not a JSON object" ||
          reason == "its output is not of Version 1" ||
          reason == "its output has no AccessKeyId or no SecretAccessKey" ||
          reason == "its Expiration is not a time" ||
          reason == "the credentials it gave expired at " + expiry);
    return;
  }
  check(!creds->access_key_id.empty() && !creds->secret_access_key.empty());
  check(!creds->expiration || *creds->expiration > now);
}

void fuzzSsoAnswers(std::string_view text) {
  auto token = qb::aws::ParseSsoCache(text);
  if (!token) {
    const std::string& m = token.error().message();
    check(m == "the cached token is not a JSON object" ||
          m == "the cached token has no accessToken" ||
          m == "the cached token has no expiresAt time");
  } else {
    check(!token->access_token.empty());
  }
  auto creds = qb::aws::ParseRoleCredentials(text);
  if (!creds) {
    const std::string& m = creds.error().message();
    check(m == "aws: GetRoleCredentials: the answer holds no roleCredentials" ||
          m == "aws: GetRoleCredentials: the answer has no access key");
  } else {
    check(!creds->access_key_id.empty() && !creds->secret_access_key.empty());
    check(creds->source == "sso");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzParameterStore(flags, text);
  fuzzErrorAnswer(flags, text);
  fuzzCredentialDocument(text);
  fuzzTimeStamp(text);
  fuzzRoleListing(text);
  fuzzStsAnswer(text);
  fuzzProcessOutput(text);
  fuzzSsoAnswers(text);
  return 0;
}
