/*
 * Names the cache file of an SSO sign-in and the portal URL, and parses the two JSON texts that
 * come from them. Reading the file and sending the request are left to the caller. Neither parser
 * throws on malformed JSON: what it cannot use comes back as a failed Result.
 */
#include "aws/sso.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "aws/sigv4.h"

namespace qb::aws {

namespace {

using nlohmann::json;

// A missing key and a value of another type both give "", so callers test for empty alone; get on
// a non-string would throw.
std::string textOf(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string SsoCachePath(const Environment& env, std::string_view key) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // The 20 digest bytes become 40 hex digits, so a key such as a start URL, slashes and all, fits
  // in one file name.
  std::string hex =
      sigv4::Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return env.ExpandHome("~/.aws/sso/cache/" + hex + ".json");
}

Result<SsoToken> ParseSsoCache(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return Fail("the cached token is not a JSON object");
  }
  SsoToken t;
  t.access_token = textOf(doc, "accessToken");
  if (t.access_token.empty()) {
    return Fail("the cached token has no accessToken");
  }
  auto expires = ParseIso8601(textOf(doc, "expiresAt"));
  if (!expires) {
    return Fail("the cached token has no expiresAt time");
  }
  // The time is recorded but not compared with the clock: an expired token parses successfully,
  // and the caller has to check expires_at.
  t.expires_at = *expires;
  return t;
}

std::string SsoPortalEndpoint(const Environment& env, std::string_view region) {
  if (!env.IsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    if (auto e = env.Get("AWS_ENDPOINT_URL_SSO")) {
      return *e;
    }
    if (auto e = env.Get("AWS_ENDPOINT_URL")) {
      return *e;
    }
  }
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://portal.sso." + std::string(region) + suffix;
}

Result<Credentials> ParseRoleCredentials(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto rc = doc.is_object() ? doc.find("roleCredentials") : doc.end();
  if (!doc.is_object() || rc == doc.end() || !rc->is_object()) {
    return Fail("aws: GetRoleCredentials: the answer holds no roleCredentials");
  }
  Credentials c;
  c.access_key_id = textOf(*rc, "accessKeyId");
  c.secret_access_key = textOf(*rc, "secretAccessKey");
  c.session_token = textOf(*rc, "sessionToken");
  c.source = "sso";
  // Without an integer here expiration stays unset, which ParameterStore::resolve takes as
  // credentials that never need renewal.
  if (auto e = rc->find("expiration"); e != rc->end() && e->is_number_integer()) {
    // Milliseconds since the epoch; kept within the clock's span.
    int64_t ms = e->get<int64_t>();
    constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::duration::max())
                                   .count();
    // Converting to a finer clock tick multiplies ms, which could overflow. With nanosecond ticks
    // kLimit is 9223372036854, so 10000000000000 is cut down to that.
    ms = std::clamp<int64_t>(ms, -kLimit, kLimit);
    c.expiration = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail("aws: GetRoleCredentials: the answer has no access key");
  }
  return c;
}

}  // namespace qb::aws
