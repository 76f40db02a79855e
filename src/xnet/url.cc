#include "xnet/url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace qb::xnet {

std::string WithoutUserinfo(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) {
    return std::string(url);
  }
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

Result<HttpUrl> ParseHttpUrl(std::string_view text) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return Fail("invalid URL: " + parsed.error().message());
  }
  urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_fragment();
  HttpUrl t;
  t.display = std::string(u.buffer());
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") {
    t.https = true;
  } else if (scheme != "http") {
    return Fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  t.host = u.host_address();
  if (t.host.empty()) {
    return Fail("no host in request URL");
  }
  uint16_t default_port = t.https ? 443 : 80;
  t.port = default_port;
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) {
      return Fail("invalid port \"" + std::string(u.port()) + "\" in URL");
    }
    t.port = u.port_number();
  }
  std::string bracketed(u.encoded_host());
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
  t.request_target = std::string(u.encoded_path());
  if (t.request_target.empty()) {
    t.request_target = "/";
  }
  if (u.has_query()) {
    t.request_target += "?" + std::string(u.encoded_query());
  }
  return t;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  namespace urls = boost::urls;
  auto b = urls::parse_uri(base);
  if (!b) {
    return Fail("invalid URL: " + b.error().message());
  }
  auto r = urls::parse_uri_reference(ref);
  if (!r) {
    return Fail("invalid URL: " + r.error().message());
  }
  urls::url out;
  if (auto rc = urls::resolve(*b, *r, out); !rc) {
    return Fail("invalid URL: " + rc.error().message());
  }
  out.remove_userinfo();
  return std::string(out.buffer());
}

}  // namespace qb::xnet
