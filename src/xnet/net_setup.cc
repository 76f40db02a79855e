/*
 * Builds the process-wide HTTP transport from a proxy setting, a choice of roots and a
 * verification mode. Routing is configured first, and its result picks one of two paths: a dialer
 * that opens every connection, or a rule consulted per request for an HTTP proxy. The finished
 * options move into one transport, which becomes the default. Errors return before that step, so
 * the earlier default transport stays in place.
 */
#include "xnet/net_setup.h"

#include <memory>
#include <utility>

#include "xnet/dial.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"

namespace qb::xnet {

namespace {

http::ProxyServer proxyServer(const proxy::HttpProxy& p) {
  http::ProxyServer out;
  out.tls = p.tls;
  out.host = p.host;
  out.address = p.address;
  if (p.auth) {
    out.credentials.emplace(p.auth->User, p.auth->Password);
  }
  out.url = p.url;
  return out;
}

}  // namespace

Status NetSetup(std::string_view proxy_uri, CertRoots roots, TlsVerify verify,
                const proxy::Environment& env) {
  http::TransportOptions options;
  options.response_header = kResponseHeaderTimeout;
  options.tls_handshake = kTlsHandshakeTimeout;
  options.idle_conn = kIdleConnTimeout;
  options.log_cancellations = true;
  // Only kSkip sets a configuration here; otherwise tls stays null and the transport makes one,
  // with verification on, at its first use.
  if (verify == TlsVerify::kSkip) {
    auto tls = TlsConfig::Make(TlsOptions{std::nullopt, TlsVerify::kSkip});
    if (!tls) {
      return Fail(tls.error());
    }
    options.tls = *tls;
  }
  // The opener stays the default: Dial with each exchange's own cancellation context.

  auto direct = std::make_shared<timeoutCapableDialer>();
  proxy::SetDirectDialer(direct);

  Result<proxy::Routing> routing = proxy::Configure(proxy_uri, direct, env);
  if (!routing) {
    return Fail(routing.error());
  }
  if (const std::shared_ptr<Dialer>& opener = routing->ConnectionOpener()) {
    // A SOCKS5 proxy opens every connection; its dialer has no use for a request's context.
    options.opener = http::OpenerFrom(opener);
  } else {
    // The rule outlives this call and a std::function target must be copyable, so the routing is
    // moved into shared ownership.
    auto shared = std::make_shared<proxy::Routing>(std::move(*routing));
    options.proxy = [shared](std::string_view scheme, std::string_view host,
                             uint16_t port) -> Result<std::optional<http::ProxyServer>> {
      Result<proxy::Route> route = shared->RouteFor(scheme, host, port);
      if (!route) {
        return Fail(route.error());
      }
      if (!route->http_proxy) {
        return std::optional<http::ProxyServer>();
      }
      return std::optional<http::ProxyServer>(proxyServer(*route->http_proxy));
    };
  }

  auto transport = std::make_shared<http::logTransport>(std::move(options));
  http::SetDefaultTransport(transport);
  if (roots == CertRoots::kEmbedded) {
    LoadEmbeddedRoots(*transport);
  }
  return Ok();
}

}  // namespace qb::xnet
