#include "aws/transport.h"

#include <optional>
#include <string>
#include <utility>

#include "xnet/dialer.h"
#include "xnet/proxy/proxy.h"

namespace qb::aws {

namespace proxy = xnet::proxy;

std::shared_ptr<xnet::http::logTransport> ServiceTransport(const Environment& env) {
  auto direct = std::make_shared<xnet::TcpDialer>();
  xnet::http::TransportOptions t;
  t.opener = xnet::http::OpenerFrom(direct);
  // Only the HTTP proxy variables are handed over (Environment holds no others), so the rule
  // never picks a SOCKS5 proxy from ALL_PROXY for every connection.
  proxy::Environment variables = [vars = env.vars](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  Result<proxy::Routing> routing = proxy::Configure("auto", direct, variables);
  if (routing && !routing->ConnectionOpener()) {
    auto shared = std::make_shared<proxy::Routing>(std::move(*routing));
    t.proxy = [shared, direct](std::string_view scheme, std::string_view host,
                               uint16_t port) -> Result<std::optional<xnet::HttpProxy>> {
      Result<proxy::Route> route = shared->RouteFor(scheme, host, port);
      if (!route) {
        return Fail(route.error().Prefixed("aws: "));
      }
      // A socks5:// URL in HTTPS_PROXY would need its own dialer per request, which the
      // transport's rule cannot give: refuse it rather than go direct behind the operator's back.
      if (!route->http_proxy && route->dialer != direct) {
        return Fail("aws: a SOCKS5 proxy in the HTTP proxy variables is not supported");
      }
      return std::move(route->http_proxy);
    };
  }
  return std::make_shared<xnet::http::logTransport>(std::move(t));
}

}  // namespace qb::aws
