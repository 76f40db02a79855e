#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/conn.h"
#include "xnet/dialer.h"
#include "xnet/http_proxy.h"
#include "xnet/proxy/url.h"

namespace qb::xnet::proxy {

using core::runtime::Task;

// Proxy credentials: the one type the HTTP transport also carries for its proxies.
using Auth = ProxyAuth;

// How long the SOCKS5 exchange may take once the proxy has accepted the TCP connection. With
// the forward dialer's own 30 s connect limit, a dial through a stalled proxy ends within the
// 60 s the connection layer allows a whole request.
inline constexpr std::chrono::seconds kSocks5ExchangeTimeout{30};

// The SOCKS5 client dialer (RFC 1928, with the username/password method of RFC 1929): every Dial
// opens a new connection to the proxy through forward and asks the proxy to CONNECT it to the
// destination; the tunnel is returned as the connection. Names are sent to the proxy for it to
// resolve, never resolved here.
//
// Loop thread only. It keeps no per-connection state, so several tasks may dial at once. A
// failure closes the proxy connection and reads "proxy: ..." with the proxy's host and port; an
// exchange that outlasts its time limit fails with kind kTimeout. The password never appears
// in a message.
class socks5 final : public Dialer {  // NOLINT(readability-identifier-naming): the protocol's name
 public:
  socks5(Auth auth, std::string addr, std::shared_ptr<Dialer> forward,
         std::chrono::nanoseconds exchange_timeout = kSocks5ExchangeTimeout);

  Task<Result<std::unique_ptr<Conn>>> Dial(std::string network, std::string address) override;

  // The proxy's host and port, as dialed.
  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }
  const std::shared_ptr<Dialer>& Forward() const { return forward_; }

 private:
  Task<Result<std::unique_ptr<Conn>>> handshake(std::unique_ptr<Conn> conn, std::string address);

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
  std::chrono::nanoseconds exchange_timeout_;
};

// Makes a SOCKS5 dialer from a socks:// or socks5:// URL whose connections to the proxy are
// opened by forward. A URL without a port gets ":1080", written back into url->host. Fails with
// "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid port in <host>" or
// "proxy: unknown scheme: <scheme>".
Result<std::shared_ptr<Dialer>> FromURL(Url* url, std::shared_ptr<Dialer> forward);

}  // namespace qb::xnet::proxy
