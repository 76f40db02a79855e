#pragma once

#include <optional>
#include <string>

namespace qb::xnet {

// The user information of a proxy URL: Basic Proxy-Authorization for an HTTP proxy, the
// username/password method for a SOCKS5 one.
struct ProxyAuth {
  std::string User;
  std::string Password;
};

// An HTTP proxy that a request goes through: plain http requests are sent to it in absolute
// form, https requests through a CONNECT tunnel. Proxy selection returns it and the HTTP
// transport acts on it, so it lives below both.
struct HttpProxy {
  // Given with the https scheme: the connection to the proxy is TLS (server name `host`, the
  // transport's TLS settings) before any request or CONNECT is sent over it.
  bool tls = false;
  std::string host;     // no port, no brackets
  std::string address;  // "host:port" to dial; the scheme's port (80, 443) when none was given
  // The URL's user information, for Basic Proxy-Authorization; absent when the URL has none.
  std::optional<ProxyAuth> auth;
  std::string url;  // the proxy URL with its password redacted, for messages
};

}  // namespace qb::xnet
