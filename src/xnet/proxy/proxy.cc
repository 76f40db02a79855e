#include "xnet/proxy/proxy.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "xnet/address.h"
#include "xnet/proxy/address.h"
#include "xnet/proxy/url.h"

namespace qb::xnet::proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty host means the local host to the socket calls, so "http://user:pw@" would hand the
// proxy credentials to whatever listens on port 80 here.
Status needHost(const Url& url) {
  if (url.Hostname().empty()) {
    return Fail("no host in proxy URL \"" + url.Redacted() + "\"");
  }
  return Ok();
}

HttpProxy httpProxyFrom(const Url& url) {
  HttpProxy p;
  p.tls = url.scheme == "https";
  p.host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) {
    port = p.tls ? "443" : "80";
  }
  p.address = (p.host.find(':') == std::string::npos ? p.host : "[" + p.host + "]") + ":" + port;
  if (url.has_user && !(url.user.empty() && url.password.value_or("").empty())) {
    p.auth = Auth{url.user, url.password.value_or("")};
  }
  p.url = url.Redacted();
  return p;
}

bool isLinkLocalV4Literal(std::string_view host) {
  static const IpNet kLinkLocal = *ParseCidr("169.254.0.0/16");
  std::optional<IpAddr> ip = ParseIp(host);
  return ip && host.find(':') == std::string_view::npos && kLinkLocal.Contains(*ip);
}

// The first non-empty of the two spellings, upper case first, and which one it was.
std::pair<std::string, std::string> readEither(const Environment& env, const std::string& upper) {
  std::string value = env(upper);
  if (!value.empty()) {
    return {upper, value};
  }
  std::string low = lower(upper);
  return {low, env(low)};
}

// One NO_PROXY entry of the conventional HTTP proxy rule.
struct NoProxyEntry {
  std::optional<IpNet> net;  // "10.0.0.0/8"
  std::optional<IpAddr> ip;  // "10.1.2.3", "::1", "[::1]:443"
  std::string domain;        // "corp" from "corp", ".corp" or "*.corp": corp and names under it
  std::string port;          // only this port when set ("db1:5432")

  bool Matches(std::string_view host, const std::optional<IpAddr>& host_ip,
               std::string_view host_port) const {
    if (!port.empty() && port != host_port) {
      return false;
    }
    if (net) {
      return host_ip && net->Contains(*host_ip);
    }
    if (ip) {
      return host_ip && *ip == *host_ip;
    }
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  }
};

std::optional<NoProxyEntry> readNoProxyEntry(std::string_view text) {
  NoProxyEntry e;
  std::string s = lower(text);
  if (s.find('/') != std::string::npos) {
    e.net = ParseCidr(s);
    return e.net ? std::optional(e) : std::nullopt;
  }
  if ((e.ip = ParseIp(s))) {
    return e;
  }
  // An entry may name a port: "db1:5432", "10.1.2.3:80", "[::1]:443".
  if (Result<HostPortText> split = SplitHostPortText(s); split) {
    e.port = split->port;
    s = split->host;
  } else if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
  }
  if ((e.ip = ParseIp(s))) {
    return e;
  }
  if (s.substr(0, 2) == "*.") {
    s.erase(0, 2);
  } else if (!s.empty() && s.front() == '.') {
    s.erase(0, 1);
  }
  if (!s.empty() && s.back() == '.') {
    s.pop_back();
  }
  if (s.empty()) {
    return std::nullopt;
  }
  e.domain = std::move(s);
  return e;
}

// What a proxy variable's value gives: a route, a reason it cannot be used, or nothing (unset).
struct EnvProxy {
  std::optional<Route> route;
  std::optional<Error> error;
};

EnvProxy readProxyVariable(const std::string& name, std::string value,
                           const std::shared_ptr<Dialer>& direct) {
  EnvProxy out;
  if (value.empty()) {
    return out;
  }
  // "proxy.corp:3128" is the usual shorthand for an http proxy.
  if (value.find("://") == std::string::npos) {
    value.insert(0, "http://");
  }
  auto bad = [&](const Error& why) {
    out.error = why.Prefixed("proxy: bad " + name + ": ");
    return out;
  };
  Result<Url> url = ParseUrl(value);
  if (!url) {
    return bad(url.error());
  }
  if (url->scheme == "http" || url->scheme == "https") {
    if (Status has_host = needHost(*url); !has_host) {
      return bad(has_host.error());
    }
    out.route = Route{direct, httpProxyFrom(*url)};
    return out;
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    Result<std::shared_ptr<Dialer>> socks = FromURL(&*url, direct);
    if (!socks) {
      return bad(socks.error());
    }
    out.route = Route{*socks, std::nullopt};
    return out;
  }
  return bad(Error("unknown scheme " + url->scheme));
}

}  // namespace

// The conventional rule of HTTP clients for the HTTP proxy variables.
struct Routing::EnvRule {
  EnvProxy http;
  EnvProxy https;
  bool bypass_all = false;
  std::vector<NoProxyEntry> no_proxy;

  bool Bypass(std::string_view host_text, uint16_t port) const {
    if (bypass_all) {
      return true;
    }
    std::string host = lower(host_text);
    if (!host.empty() && host.back() == '.') {
      host.pop_back();
    }
    std::optional<IpAddr> ip = ParseIp(host);
    // The local host is never reached through a proxy.
    if (host == "localhost" || (ip && ip->IsLoopback())) {
      return true;
    }
    std::string port_text = std::to_string(port);
    return std::any_of(no_proxy.begin(), no_proxy.end(),
                       [&](const NoProxyEntry& e) { return e.Matches(host, ip, port_text); });
  }
};

Result<Route> Routing::RouteFor(std::string_view scheme, std::string_view host,
                                uint16_t port) const {
  if (opener_) {
    return Route{opener_, std::nullopt};
  }
  if (fixed_) {
    // Link-local addresses (the cloud instance metadata service among them) are never proxied.
    // Only an IPv4 literal is one: "169.254.api.example" is a name like any other, and sending
    // it past the proxy would bypass the operator's proxy for a host anyone can name so.
    if (isLinkLocalV4Literal(host)) {
      return Route{direct_, std::nullopt};
    }
    return Route{direct_, fixed_};
  }
  if (env_) {
    std::string s = lower(scheme);
    const EnvProxy* p = s == "https" ? &env_->https : s == "http" ? &env_->http : nullptr;
    if (p == nullptr || (!p->route && !p->error) || env_->Bypass(host, port)) {
      return Route{direct_, std::nullopt};
    }
    if (p->error) {
      return Fail(*p->error);
    }
    return *p->route;
  }
  return Route{direct_, std::nullopt};
}

Result<Routing> Configure(std::string_view proxy_uri, const std::shared_ptr<Dialer>& direct,
                          const Environment& env) {
  Routing routing;
  routing.direct_ = direct;
  if (proxy_uri.empty()) {
    return routing;
  }
  if (proxy_uri == "auto") {
    std::shared_ptr<Dialer> found = FromEnvironment(env, direct);
    if (found != direct) {
      routing.opener_ = std::move(found);
      return routing;
    }
    auto rule = std::make_shared<Routing::EnvRule>();
    auto [http_name, http_value] = readEither(env, "HTTP_PROXY");
    auto [https_name, https_value] = readEither(env, "HTTPS_PROXY");
    rule->http = readProxyVariable(http_name, http_value, direct);
    rule->https = readProxyVariable(https_name, https_value, direct);
    const std::string list_text = readEither(env, "NO_PROXY").second;
    const std::string_view list = list_text;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = std::min(list.find(',', start), list.size());
      std::string_view piece = TrimSpace(list.substr(start, comma - start));
      if (piece == "*") {
        rule->bypass_all = true;
      } else if (!piece.empty()) {
        if (std::optional<NoProxyEntry> e = readNoProxyEntry(piece)) {
          rule->no_proxy.push_back(std::move(*e));
        }
      }
      start = comma + 1;
    }
    routing.env_ = std::move(rule);
    return routing;
  }
  Result<Url> url = ParseUrl(proxy_uri);
  if (!url) {
    return Fail(url.error());
  }
  if (url->scheme == "http" || url->scheme == "https") {
    if (Status has_host = needHost(*url); !has_host) {
      return Fail(has_host.error());
    }
    routing.fixed_ = httpProxyFrom(*url);
    return routing;
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    Result<std::shared_ptr<Dialer>> socks = FromURL(&*url, direct);
    if (!socks) {
      return Fail(socks.error());
    }
    routing.opener_ = std::move(*socks);
    return routing;
  }
  return Fail("unknown scheme " + url->scheme);
}

}  // namespace qb::xnet::proxy
