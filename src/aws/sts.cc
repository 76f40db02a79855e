/*
 * Chooses the URL of an STS request, builds its form body and reads the credentials out of the XML
 * answer. Sending the request lies with the caller, and no state is kept between the calls.
 */
#include "aws/sts.h"

#include <utility>

#include "aws/sigv4.h"
#include "aws/xml.h"

namespace qb::aws {

std::string FormEncode(std::string_view s) { return sigv4::UriEncode(s, /*keep_slash=*/false); }

std::string StsEndpoint(const Environment& env, std::string_view region) {
  if (!env.IsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    if (auto e = env.Get("AWS_ENDPOINT_URL_STS")) {
      return *e;
    }
    if (auto e = env.Get("AWS_ENDPOINT_URL")) {
      return *e;
    }
  }
  // Tested after the overrides, which therefore work without a region; an empty one would
  // otherwise leave "sts..amazonaws.com".
  if (region.empty()) {
    return "https://sts.amazonaws.com";
  }
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://sts." + std::string(region) + suffix;
}

std::string StsQueryBody(std::string_view action,
                         const std::vector<std::pair<std::string, std::string>>& params) {
  // Parameters follow in the order given: AssumeRole with RoleArn "a/b" yields
  // "Action=AssumeRole&Version=2011-06-15&RoleArn=a%2Fb".
  std::string body = "Action=" + FormEncode(action) + "&Version=2011-06-15";
  for (const auto& [name, value] : params) {
    body += "&" + FormEncode(name) + "=" + FormEncode(value);
  }
  return body;
}

Result<Credentials> ParseStsCredentials(std::string_view body, std::string source) {
  // Only the Credentials element is read: the answer also echoes the role and, for web
  // identity, the provider, none of which the signer needs.
  std::optional<std::string> block = xml::RawElement(body, "Credentials");
  if (!block) {
    return Fail("aws: " + source + ": the answer holds no credentials");
  }
  Credentials c;
  // The block is still escaped, so each value is unescaped exactly once, here.
  c.access_key_id = xml::Element(*block, "AccessKeyId").value_or("");
  c.secret_access_key = xml::Element(*block, "SecretAccessKey").value_or("");
  c.session_token = xml::Element(*block, "SessionToken").value_or("");
  // Unlike in ParseSsoCache, a missing expiration does not fail the parse.
  c.expiration = ParseIso8601(xml::Element(*block, "Expiration").value_or(""));
  // source is moved from here, so the message below has to use c.source.
  c.source = std::move(source);
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail("aws: " + c.source + ": the answer has no access key");
  }
  return c;
}

}  // namespace qb::aws
