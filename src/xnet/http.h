#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.h"
#include "core/runtime/task.h"
#include "xnet/dialer.h"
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
};

struct Response {
  int status_code = 0;
  std::string reason;
  Headers headers;
  // The whole body, already inflated when the client asked for gzip itself.
  std::string body;

  // The first value of the header (names compare case-insensitively), if present.
  std::optional<std::string> Header(std::string_view name) const;
};

// The limits of one exchange. Each is off when zero or less.
struct Timeouts {
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(15);
  // From the end of sending the request to the end of the response headers.
  std::chrono::nanoseconds response_header = std::chrono::seconds(30);
  // The whole exchange, from dialing to the last byte of the body. Dialing itself is bounded by
  // the dialer's own connect time-out and checked against this one when it returns.
  std::chrono::nanoseconds overall = std::chrono::seconds(60);
};

struct ClientOptions {
  // Opens every connection; a TcpDialer with its default time-outs when null.
  std::shared_ptr<Dialer> dialer;
  // Used for https URLs; made from TlsOptions{} (system roots, verification on) when null.
  std::shared_ptr<const TlsConfig> tls;
  Timeouts timeouts;
  size_t max_header_bytes = 1 << 20;
  // Applies to the body as received and again after inflation.
  size_t max_body_bytes = 64 << 20;
};

// An HTTP/1.1 client over our Dialer and Conn, on the loop: one connection per exchange for now,
// closed once the answer is read (pooling can sit between Do and the dialer later). Redirects
// are never followed: a 3xx answer is returned like any other. Every failure reads
// "<METHOD> <url>: <reason>" (URL without user information); time-outs have kind kTimeout.
// Loop thread only; several exchanges may run at once from different tasks.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  Task<Result<Response>> Do(Request request);

 private:
  ClientOptions options_;
};

}  // namespace qb::xnet::http
