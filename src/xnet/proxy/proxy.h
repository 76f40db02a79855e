#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "xnet/dialer.h"
#include "xnet/http_proxy.h"
#include "xnet/proxy/environment.h"
#include "xnet/proxy/socks5.h"

namespace qb::xnet::proxy {

// How one request reaches its destination.
struct Route {
  // Opens the TCP connection: to the proxy when http_proxy is set, else to the destination
  // itself (directly, or through SOCKS5 when this is a SOCKS5 dialer or a PerHost).
  std::shared_ptr<Dialer> dialer;
  std::optional<HttpProxy> http_proxy;
};

// The proxy choice of the connection layer, made once at start-up from the proxy-uri setting
// and, in "auto" mode, the environment (read then and never again). Immutable afterwards: any
// task may ask it for routes. It keeps its dialers alive.
class Routing {
 public:
  // The route of a request for scheme://host:port (host without brackets). Fails only in "auto"
  // mode, when the HTTP proxy variable that applies holds no usable proxy URL; every request
  // it applies to then fails with that message rather than silently going direct.
  Result<Route> RouteFor(std::string_view scheme, std::string_view host, uint16_t port) const;

  // The dialer that opens every connection when the setting named a SOCKS5 proxy (a socks5
  // dialer, or a PerHost in "auto" mode), else null: then requests take the direct dialer or
  // an HTTP proxy.
  const std::shared_ptr<Dialer>& ConnectionOpener() const { return opener_; }

 private:
  struct EnvRule;
  friend Result<Routing> Configure(std::string_view proxy_uri,
                                   const std::shared_ptr<Dialer>& direct, const Environment& env);

  std::shared_ptr<Dialer> direct_;
  std::shared_ptr<Dialer> opener_;
  std::optional<HttpProxy> fixed_;      // proxy-uri with the http or https scheme
  std::shared_ptr<const EnvRule> env_;  // "auto" without a SOCKS5 proxy
};

// The proxy step of the connection layer's set-up: reads the proxy-uri setting.
//   ""             no proxy; the environment is not consulted.
//   "auto"         FromEnvironment: a SOCKS5 proxy from SOCKS_SERVER, ALL_PROXY or all_proxy
//                  opens every connection; failing that, HTTPS_PROXY/https_proxy for https and
//                  HTTP_PROXY/http_proxy for http requests, except for the local host and the
//                  destinations NO_PROXY/no_proxy lists.
//   http(s)://...  that proxy for every request, except to IPv4 literals in 169.254.0.0/16.
//   socks(5)://... that SOCKS5 proxy, reached through direct, opens every connection.
// direct is the connection layer's own dialer. Fails with the URL's parse error, FromURL's error,
// "no host in proxy URL ..." or "unknown scheme <scheme>".
Result<Routing> Configure(std::string_view proxy_uri, const std::shared_ptr<Dialer>& direct,
                          const Environment& env);

}  // namespace qb::xnet::proxy
