/*
 * Builds the HTTP request of one call and judges the answer to it, without doing any I/O or
 * keeping state between calls. BuildRequest checks the method and then the joined URL before it
 * adds a header, so a bad call ends in a message alone. InterpretAnswer goes through redirect,
 * status and body in that order, and the first error it finds is the one it keeps.
 */
#include "api-client/exchange.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/format/format.h"
#include "xnet/url.h"

namespace qb::api {

namespace {

// The bytes an HTTP token may hold besides letters and digits (RFC 9110 5.6.2).
constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";

// True for empty text as well, since all_of holds over no characters; BuildRequest therefore tests
// for an empty method separately.
bool isToken(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
}

// The answers an HTTP client would follow; the API client refuses them instead.
bool followable(int status) {
  // Other 3xx codes, such as 304, are not matched here and fall under the plain "above 299" rule.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error redirectRefused(std::string_view method, std::string_view url, const std::string& location) {
  // A relative Location becomes absolute against the request's URL, so the error names the full
  // target.
  auto target = xnet::ResolveReference(url, location);
  if (!target) {
    return target.error().Prefixed("failed to parse Location header " +
                                   core::format::Sprintf("%q", location) + ": ");
  }
  return Error(std::string(method) + " " + *target + ": " + std::string(kRedirectRefused));
}

}  // namespace

bool MutedInReadOnly(std::string_view method) { return method != "GET" && method != "HEAD"; }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) {
    return out;
  }
  // True at the start and after each hyphen: "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Result<xnet::http::Request> BuildRequest(std::string_view method, std::string_view base_uri,
                                         std::string_view path,
                                         const std::map<std::string, std::string>& headers,
                                         std::optional<std::string> gzip_body) {
  xnet::http::Request request;
  request.method = std::string(method);
  request.url = std::string(base_uri) + "/" + std::string(kApiVersion) + std::string(path);
  if (method.empty() || !isToken(method)) {
    return Fail("net/http: invalid method \"" + request.method + "\"");
  }
  // The request keeps the URL as joined; only the error text drops the user information.
  if (auto url = xnet::ParseHttpUrl(request.url); !url) {
    return Fail(url.error().Prefixed("parse \"" + xnet::WithoutUserinfo(request.url) + "\": "));
  }
  for (const auto& [name, value] : headers) {
    request.headers.emplace_back(CanonicalHeaderKey(name), value);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  if (gzip_body) {
    request.headers.emplace_back("Content-Encoding", "gzip");
    request.body = std::move(*gzip_body);
  }
  return request;
}

AnswerVerdict InterpretAnswer(std::string_view method, std::string_view url,
                              const xnet::http::Response& response, uint64_t sent_bytes,
                              const ResultReader& reader) {
  AnswerVerdict out;
  if (followable(response.status_code)) {
    // A redirect status without a Location is not refused here: it gets the status error below,
    // and its body may still reach the reader.
    if (auto location = response.Header("Location")) {
      out.error = redirectRefused(method, url, *location);
      // The body of an answer that is not followed is closed unread.
      out.body_unread = false;
    }
  }
  if (!out.error && response.status_code > 299) {
    out.error = Error(core::format::Sprintf("HTTP Status Code: %s [sending %d bytes]",
                                            response.StatusText(), sent_bytes));
  }
  if (!out.body_unread || !reader || response.content_length == 0 || method == "HEAD") {
    return out;
  }
  // Set before reading, so a body the reader refuses still counts as read.
  out.body_unread = false;
  bool empty = response.body.find_first_not_of(" \t\r\n") == std::string::npos;
  // An empty answer of undeclared length is no error; a declared one that reads as nothing is.
  if (empty && response.content_length > 0 && !out.error) {
    // For example, a declared length of 2 with only a line break pair in the body ends here, and
    // the reader is not called. With a status error already set, the reader runs instead and its
    // own failure is dropped.
    out.error = Error("EOF");
  } else if (Status read = reader(empty ? std::string_view() : response.body);
             !read && !out.error) {
    out.error = read.error();
  }
  return out;
}

std::string PayloadPreview(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    // Unsigned, so that bytes from 128 up compare as above 126; a two-byte UTF-8 letter shows as
    // two dots.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) {
      c = '.';
    }
  }
  return out;
}

}  // namespace qb::api
