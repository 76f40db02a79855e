#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "xnet/http.h"

namespace qb::aws {

// What Signature Version 4 covers of a request.
struct SigningRequest {
  std::string method;
  std::string path;   // as sent: percent-encoded, "" read as "/"
  std::string query;  // as sent, without the '?'
  // Must include Host exactly as sent. Every header present is signed except those a proxy or
  // the transport may change (User-Agent, Expect, Transfer-Encoding, Connection...).
  xnet::http::Headers headers;
  std::string body;

  // method and a request target as sent ("/path?query"), split into the signed path and query.
  static SigningRequest For(std::string method, std::string_view request_target);
};

struct SigningScope {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
};

// Signs request in place: sets X-Amz-Date, X-Amz-Security-Token when the credentials carry a
// session token, and Authorization (AWS4-HMAC-SHA256). Headers added to the request after
// signing are sent unsigned, which the service accepts.
void SignV4(SigningRequest& request, const Credentials& credentials, const SigningScope& scope);

// The steps of the signature, exposed for tests against the published examples.
namespace sigv4 {
std::string CanonicalRequest(const SigningRequest& request, std::string* signed_headers);
std::string StringToSign(std::string_view canonical_request, const SigningScope& scope);
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
std::string Hex(std::string_view bytes);
// Percent-encodes every byte but the unreserved characters (A-Z, a-z, 0-9, "-_.~") in upper-case
// hex, as signatures and the services' query forms want it; keep_slash leaves '/' alone (paths).
std::string UriEncode(std::string_view s, bool keep_slash);
std::string Sha256Hex(std::string_view data);
std::string AmzDate(std::chrono::system_clock::time_point t);  // 20150830T123600Z
}  // namespace sigv4

}  // namespace qb::aws
