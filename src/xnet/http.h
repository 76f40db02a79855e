#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "xnet/cancel.h"
#include "xnet/dial.h"
#include "xnet/dialer.h"
#include "xnet/http_proxy.h"
#include "xnet/tls.h"

namespace qb::xnet::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  // http:// or https:// URL; its path and query form the request target.
  std::string url;
  // Sent in this order after Host. The client adds Content-Length for a body (and for POST and
  // PUT) and Accept-Encoding: gzip unless the caller set Accept-Encoding itself.
  Headers headers;
  std::string body;
  // The caller's way to give up on the exchange; cancelling it abandons the request through the
  // transport's CancelRequest. It also names the exchange for CancelRequest, so Client::Do
  // gives every request one.
  std::shared_ptr<CancelContext> cancel;
  // The caller's word that the request may reach the server twice (a read sent as POST, a call
  // whose repeat does no harm). When a kept connection turns out to have been closed by the
  // server before any answer, such a request goes out again on a new connection, as a GET does.
  bool replayable = false;
};

struct Response {
  int status_code = 0;
  std::string reason;
  Headers headers;
  // The whole body, already inflated when the client asked for gzip itself.
  std::string body;
  // As the answer declared it; -1 when it declared none (chunked, until close) or when the body
  // was inflated, since the declared length was that of the compressed bytes.
  int64_t content_length = -1;

  // The first value of the header (names compare case-insensitively), if present.
  std::optional<std::string> Header(std::string_view name) const;
  // The status line's code and reason: "404 Not Found".
  std::string StatusText() const;
};

// The proxy, if any, for a request to scheme://host:port (host without brackets). An error fails
// that request with the rule's message.
using ProxyRule = std::function<Result<std::optional<HttpProxy>>(
    std::string_view scheme, std::string_view host, uint16_t port)>;

// Opens the TCP connection of one exchange, to the proxy or to the destination. ctx is the
// exchange's cancellation context; an opener that cannot honour it is cut by the transport once
// it returns.
using ConnectionOpener = std::function<Task<Result<std::unique_ptr<Conn>>>(
    std::shared_ptr<CancelContext> ctx, std::string network, std::string address)>;

// An opener over a Dialer, which takes no context.
ConnectionOpener OpenerFrom(std::shared_ptr<Dialer> dialer);

struct TransportOptions {
  // No proxy for any request when unset.
  ProxyRule proxy;
  // Dial with the exchange's context, kDialTimeout and ReadWriteTimeout() when unset.
  ConnectionOpener opener;
  // For https destinations and https proxies; made from TlsOptions{} (the system's roots,
  // verification on) at the first use when unset.
  std::shared_ptr<const TlsConfig> tls;
  std::chrono::nanoseconds tls_handshake = kTlsHandshakeTimeout;
  std::chrono::nanoseconds response_header = kResponseHeaderTimeout;
  std::chrono::nanoseconds idle_conn = kIdleConnTimeout;
  // Kept-alive connections per destination (and proxy); more are shut down after their answer.
  size_t max_idle_per_host = 2;
  size_t max_header_bytes = 1 << 20;
  // Applies to the body as received and again after inflation.
  size_t max_body_bytes = 64 << 20;
  // CancelRequest writes its two WARN lines. The connection layer NetSetup publishes does; the
  // private transports of other clients (the AWS credential chain probing for instance
  // metadata) abandon requests as a matter of course and stay quiet.
  bool log_cancellations = false;
};

// The HTTP/1.1 connection layer: opens connections through its opener (directly, through a
// SOCKS5 dialer, or to an HTTP/HTTPS proxy chosen per request), adds TLS, writes requests with
// Beast, reads and inflates answers, and keeps connections alive per destination for reuse,
// closing them after idle_conn. A kept connection is reused only after a fully read answer and
// only while the server has not closed it; a GET or HEAD that meets a kept connection the server
// dropped meanwhile is sent again once on a fresh one, anything else is not.
//
// Loop thread only; any number of exchanges at once. CancelRequest logs at WARN (the two lines
// the operator sees for a request that hung) and aborts the exchange's connection, which then
// fails with "http: request canceled" (kind kCancelled). Errors read "<METHOD> <url>: <reason>",
// the URL without user information; the bearer token and proxy passwords never appear in them.
class logTransport final  // NOLINT(readability-identifier-naming): the system's name
    : public std::enable_shared_from_this<logTransport> {
 public:
  explicit logTransport(TransportOptions options = {});
  ~logTransport();
  logTransport(const logTransport&) = delete;
  logTransport& operator=(const logTransport&) = delete;

  // Must be held by a shared_ptr while exchanges run.
  Task<Result<Response>> RoundTrip(Request request);

  // Logs "Cancelling request with uri %q" with the request's path and query, aborts the
  // exchange named by request.cancel if it is still running, then logs "Request with uri %q
  // successfully cancelled after %v" (the lines only with log_cancellations).
  void CancelRequest(const Request& request);

  // The trusted roots and verification used for https. Replacing them affects only the
  // connections made afterwards: set them before the first request.
  std::shared_ptr<const TlsConfig> Tls() const { return options_.tls; }
  void SetTls(std::shared_ptr<const TlsConfig> tls) { options_.tls = std::move(tls); }

  // Shuts down every kept connection.
  void CloseIdleConnections();
  size_t IdleConnectionsForTest() const;

  struct Idle;

 private:
  struct Target;
  // Works out the proxy and the TLS configuration of target->url.
  Status route(Target* target);
  // Opens the connection of one exchange: TCP, then TLS to an https proxy, the CONNECT tunnel
  // for https through a proxy, then TLS to the destination.
  Task<Result<std::unique_ptr<Conn>>> connect(std::shared_ptr<CancelContext> ctx,
                                              std::shared_ptr<Target> target);
  std::unique_ptr<Conn> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Conn> conn);
  void expireIdle(const std::string& key, uint64_t id);
  Result<std::shared_ptr<const TlsConfig>> tlsConfig();

  TransportOptions options_;
  std::map<std::string, std::vector<std::unique_ptr<Idle>>> idle_;
  uint64_t next_idle_id_ = 1;
  // The running exchanges by their request's cancel signal: what CancelRequest aborts.
  std::map<const CancelContext*, std::weak_ptr<CancelContext>> active_;
};

// The process-wide transport: what every Client made without a transport uses, read at each
// request. Until the connection layer is set up it is a logTransport with default options.
std::shared_ptr<logTransport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<logTransport> transport);

// How a Client reaches its transport and how long it lets one exchange run. The connection's own
// settings (opener, TLS, per-step limits, size caps) belong to the transport: a client that wants
// other ones makes its own logTransport from TransportOptions and passes it here.
struct ClientOptions {
  // The transport of every exchange. When null, the process-wide one current at each request
  // (DefaultTransport()), as the API client uses.
  std::shared_ptr<logTransport> transport;
  // The whole exchange, from dialing to the last byte of the body; off when zero or less. When
  // it passes, the client abandons the request through the transport's CancelRequest. A caller
  // that enforces its own limit through the request's cancel signal turns this one off, so that
  // one limit decides the outcome.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
};

// An HTTP/1.1 client: one exchange per Do over its transport, with the overall time limit.
// Redirects are never followed: a 3xx answer is returned like any other. When the limit passes
// or the request's own cancel fires, the exchange is abandoned through the transport's
// CancelRequest; a time-out then reads "http: request timed out after <limit>" (kind kTimeout),
// a cancel "http: request canceled" (kind kCancelled). Loop thread only; several exchanges may
// run at once from different tasks.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  Task<Result<Response>> Do(Request request);

  std::shared_ptr<logTransport> Transport() const;

 private:
  ClientOptions options_;
};

}  // namespace qb::xnet::http
