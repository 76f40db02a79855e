/*
 * Assembles the HTTP transport from time-outs, TLS settings and a proxy choice, then installs it
 * as the process default. The steps that can return an error run before that installation. The
 * configured routing takes one of two forms: a single opener for every connection, or a callback
 * that picks an HTTP proxy by scheme, host and port.
 */
#include "net-setup/net_setup.h"

#include <memory>
#include <optional>
#include <utility>

#include "xnet/dial.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"
#include "xnet/roots.h"

namespace qb::netsetup {

namespace http = xnet::http;
namespace proxy = xnet::proxy;

Status NetSetup(std::string_view proxy_uri, CertRoots roots, xnet::TlsVerify verify,
                const proxy::Environment& env) {
  http::TransportOptions options;
  options.response_header = xnet::kResponseHeaderTimeout;
  options.tls_handshake = xnet::kTlsHandshakeTimeout;
  options.idle_conn = xnet::kIdleConnTimeout;
  options.log_cancellations = true;
  if (verify == xnet::TlsVerify::kSkip) {
    auto tls = xnet::TlsConfig::Make(xnet::TlsOptions{std::nullopt, xnet::TlsVerify::kSkip});
    if (!tls) {
      return Fail(tls.error());
    }
    options.tls = *tls;
  }
  // The opener stays the default: Dial with each exchange's own cancellation context.

  auto direct = std::make_shared<xnet::timeoutCapableDialer>();
  // Takes effect before Configure runs, so this dialer stays set even when the proxy step fails.
  proxy::SetDirectDialer(direct);

  Result<proxy::Routing> routing = proxy::Configure(proxy_uri, direct, env);
  if (!routing) {
    return Fail(routing.error());
  }
  if (const std::shared_ptr<xnet::Dialer>& opener = routing->ConnectionOpener()) {
    // A SOCKS5 proxy opens every connection; its dialer has no use for a request's context.
    options.opener = http::OpenerFrom(opener);
  } else {
    // The callback outlives this call, so it owns the routing through a shared pointer; copies of
    // the callback then use one Routing.
    auto shared = std::make_shared<proxy::Routing>(std::move(*routing));
    options.proxy = [shared](std::string_view scheme, std::string_view host,
                             uint16_t port) -> Result<std::optional<xnet::HttpProxy>> {
      Result<proxy::Route> route = shared->RouteFor(scheme, host, port);
      if (!route) {
        return Fail(route.error());
      }
      return std::move(route->http_proxy);
    };
  }

  auto transport = std::make_shared<http::logTransport>(std::move(options));
  http::SetDefaultTransport(transport);
  // The transport is already the default here and the roots go into that same object, so this must
  // finish before the first request.
  if (roots == CertRoots::kEmbedded) {
    xnet::LoadEmbeddedRoots(*transport);
  }
  return Ok();
}

}  // namespace qb::netsetup
