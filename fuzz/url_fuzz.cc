// Feeds one input to every reader of the URLs the agent takes: the one URL splitter, the http(s)
// reader of requests, the resolution of a Location header, the removal and escaping of user
// information, the API client's request URL made from api-uri, the proxy URL reader with the
// proxy set-up it drives, and the Parameter Store endpoint overrides.
//
// Input layout: a flags byte, then the URL, a NUL byte, and a second text: the reference resolved
// against the URL, the value of every proxy variable in "auto" mode and the AWS_ENDPOINT_URL
// override. Flag 0x01 sets AWS_IGNORE_CONFIGURED_ENDPOINT_URLS, flag 0x02 gives the URL as
// AWS_ENDPOINT_URL_SSM, flag 0x04 reads the proxy variables in "auto" mode in place of the URL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/exchange.h"
#include "aws/credentials.h"
#include "aws/ssm_client.h"
#include "fuzz/fuzz_support.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/scripted_proxy.h"
#include "xnet/proxy/url.h"
#include "xnet/url.h"

namespace {

using qb::xnet::UrlParts;
using qb::xnet::proxy::testing::NamedDialer;

using qb::fuzz::check;

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// The URL as its parts give it, without user information: what a reader that drops the
// password may show.
std::string withoutUser(const UrlParts& p) {
  std::string out = p.scheme + ":";
  if (p.has_authority) {
    out += "//" + p.host;
  }
  out += p.path;
  if (p.query) {
    out += "?" + *p.query;
  }
  if (p.fragment) {
    out += "#" + *p.fragment;
  }
  return out;
}

// Every %XX escape decoded, others left as they are.
std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether shown gives away the password of the URL parts: shown holds it (as it is, or escaped
// in any case of hex digits) where neither the URL without its user information nor other holds
// it. Both sides are compared with their escapes decoded, since resolving a reference may decode
// an escaped letter or write an escape's digits in upper case.
bool showsPassword(std::string_view shown, const UrlParts& p, std::string_view other = {}) {
  if (!p.password || p.password->empty()) {
    return false;
  }
  const std::string rest = withoutUser(p) + "\n" + std::string(other);
  const std::string& secret = *p.password;
  return (contains(shown, secret) || contains(percentDecoded(shown), secret)) &&
         !contains(rest, secret) && !contains(percentDecoded(rest), secret);
}

// A password that cannot turn up in a message by chance: long, not a word of a reason, and
// unable to run across a quote or the reason's separators.
bool distinctive(const std::optional<std::string>& password) {
  if (!password || password->size() < 6) {
    return false;
  }
  bool odd = false;
  for (char c : *password) {
    if (c == ' ' || c == '"' || c == ':' || c == '\\') {
      return false;
    }
    odd = odd || !(c >= 'a' && c <= 'z');
  }
  return odd;
}

void fuzzSplit(std::string_view url) {
  auto parts = qb::xnet::SplitUrl(url);
  const std::string without = qb::xnet::WithoutUserinfo(url);
  if (!parts) {
    check(!parts.error().message().empty());
    return;
  }
  for (char c : parts->scheme) {
    check(!(c >= 'A' && c <= 'Z'));
  }
  check(!showsPassword(without, *parts));
  // The user information, escaped and written back, reads the same.
  if (parts->has_user) {
    std::string userinfo = qb::xnet::EscapeUserinfo(parts->user);
    if (parts->password) {
      userinfo += ":" + qb::xnet::EscapeUserinfo(*parts->password);
    }
    auto again = qb::xnet::SplitUrl("http://" + userinfo + "@h/");
    check(again.has_value() && again->has_user && again->user == parts->user &&
          again->password == parts->password && again->host == "h");
  }
}

void fuzzHttp(std::string_view url, std::string_view ref) {
  auto parts = qb::xnet::SplitUrl(url);
  auto http = qb::xnet::ParseHttpUrl(url);
  if (http) {
    check(http->port != 0 && http->request_target.starts_with('/'));
    check(!parts || !showsPassword(http->display, *parts));
    // The URL a message shows reads back as the same destination.
    auto again = qb::xnet::ParseHttpUrl(http->display);
    check(again.has_value() && again->https == http->https && again->host == http->host &&
          again->port == http->port && again->request_target == http->request_target &&
          again->host_header == http->host_header);
  }
  auto resolved = qb::xnet::ResolveReference(url, ref);
  if (resolved) {
    auto split = qb::xnet::SplitUrl(*resolved);
    check(!split || !split->has_user);
    // The result is made of whole pieces (authority, path segments, query) of the base and the
    // reference: a password that cannot span two of them is in one of the two, or nowhere.
    if (parts && distinctive(parts->password) &&
        parts->password->find_first_of("/?#.%") == std::string::npos) {
      check(!showsPassword(*resolved, *parts, ref));
    }
  }
  // The API client's request URL, with api-uri as the base.
  auto request = qb::api::BuildRequest("GET", url, "/agents/1", {}, std::nullopt);
  if (request) {
    check(qb::xnet::ParseHttpUrl(request->url).has_value());
  } else if (parts && distinctive(parts->password)) {
    // The message quotes the URL without user information and the reason.
    const std::string joint =
        withoutUser(*parts) + "/" + std::string(qb::api::kApiVersion) + "/agents/1";
    check(contains(joint, *parts->password) ||
          !contains(request.error().message(), *parts->password));
  }
}

void fuzzProxy(uint8_t flags, std::string_view url, std::string_view ref) {
  auto proxy = qb::xnet::proxy::ParseUrl(url);
  if (proxy) {
    // The redacted URL reads back as the same proxy, with the stand-in as its password. It is
    // only shown, never dialed: a bracketed host keeps its zone decoded there, as read.
    auto again = qb::xnet::proxy::ParseUrl(proxy->Redacted());
    check(again.has_value() || proxy->host.starts_with('['));
    if (again) {
      check(again->user == proxy->user);
    }
    if (again && proxy->password && !proxy->password->empty()) {
      check(again->password == std::string(qb::xnet::proxy::kRedactedPassword));
    }
  }
  const std::string value(ref);
  qb::xnet::proxy::Environment env = [value](std::string_view) { return value; };
  const bool from_env = (flags & 0x04) != 0;
  auto routing = qb::xnet::proxy::Configure(from_env ? std::string_view("auto") : url,
                                            std::make_shared<NamedDialer>("direct"), env);
  // "auto" given as the URL itself reads the environment too, whose values may not parse.
  const bool reads_env = from_env || url == "auto";
  if (routing) {
    for (const char* scheme : {"http", "https"}) {
      auto route = routing->RouteFor(scheme, "api.example", 443);
      check(route.has_value() || reads_env);
      if (route) {
        check(route->dialer != nullptr);
      }
    }
  }
}

void fuzzAwsEndpoint(uint8_t flags, std::string_view url, std::string_view ref) {
  qb::aws::Environment env;
  if ((flags & 0x01) != 0) {
    env.vars["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = "true";
  }
  if ((flags & 0x02) != 0) {
    env.vars["AWS_ENDPOINT_URL_SSM"] = std::string(url);
  }
  env.vars["AWS_ENDPOINT_URL"] = std::string(ref);
  const std::optional<std::string> configured = qb::aws::ConfiguredSsmEndpoint(env);
  check(!configured || (flags & 0x01) == 0);
  const std::string endpoint = qb::aws::SsmEndpoint(env, "eu-west-1");
  check(configured ? endpoint == *configured : endpoint == "https://ssm.eu-west-1.amazonaws.com");
  qb::aws::SsmOptions options;
  options.chain.env = env;
  // Nothing is looked up when the client is made: only the override is judged.
  auto client = qb::aws::NewSsmClient(std::move(options));
  check(client.has_value() || configured.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = text.find('\0');
  const std::string_view url = text.substr(0, nul);
  const std::string_view ref = nul == std::string_view::npos ? "" : text.substr(nul + 1);
  fuzzSplit(url);
  fuzzHttp(url, ref);
  fuzzProxy(flags, url, ref);
  fuzzAwsEndpoint(flags, url, ref);
  return 0;
}
