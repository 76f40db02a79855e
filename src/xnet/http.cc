// The HTTP/1.1 transport and client, in one order: file-local helpers first (header checks,
// the request writer, gzip, the response reader, connection retirement, and the I/O steps that
// connect and RoundTrip run), then the socket-free functions of http_wire.h, then the members:
// Response, the transport (its pool, CancelRequest, connect, RoundTrip), the process-wide
// transport and Client.

#include "xnet/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/format/format.h"
#include "core/gzip/gzip.h"
#include "core/runtime/loop.h"
#include "core/text/base64.h"
#include "log/log.h"
#include "xnet/address.h"
#include "xnet/deadline.h"
#include "xnet/http_wire.h"
#include "xnet/url.h"

namespace qb::xnet::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool validFieldName(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
}

// A value with CR, LF or NUL would let a caller's data start a header or a request of its own.
bool validFieldValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Beast keeps a field's name and value behind 16-bit offsets and throws on anything longer,
// which would end the task that sent the request: the limit is judged here first.
constexpr size_t kMaxFieldBytes = 65533;

Status checkFieldSizes(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() > kMaxFieldBytes) {
      return Fail("header field name longer than " + std::to_string(kMaxFieldBytes) + " bytes");
    }
    if (value.size() > kMaxFieldBytes) {
      return Fail("header field " + name + " longer than " + std::to_string(kMaxFieldBytes) +
                  " bytes");
    }
  }
  return Ok();
}

// The request as it goes on the wire. target_form is the origin form (path and query) for a
// destination, the absolute form for a plain http request sent to a proxy. extra headers come
// from the transport (Proxy-Authorization) and follow the caller's.
Result<std::string> serialize(const Request& request, const HttpUrl& target,
                              const std::string& target_form, const Headers& extra,
                              bool* asked_gzip) {
  if (!validFieldName(request.method)) {
    return Fail("invalid method \"" + request.method + "\"");
  }
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(request.method);
  msg.target(target_form);
  bool has_host = false;
  bool has_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!validFieldName(name) || !validFieldValue(value)) {
      return Fail("invalid header field " + name);
    }
    has_host = has_host || equalFold(name, "Host");
    has_encoding = has_encoding || equalFold(name, "Accept-Encoding");
  }
  for (const Headers* headers : {&request.headers, &extra}) {
    if (Status fits = checkFieldSizes(*headers); !fits) {
      return Fail(fits.error());
    }
  }
  if (!has_host) {
    msg.set(bhttp::field::host, target.host_header);
  }
  for (const auto& [name, value] : request.headers) {
    // The length is always ours to state; a caller's own would contradict the body.
    if (!equalFold(name, "Content-Length")) {
      msg.insert(name, value);
    }
  }
  for (const auto& [name, value] : extra) {
    msg.insert(name, value);
  }
  *asked_gzip = !has_encoding && !equalFold(request.method, "HEAD");
  if (*asked_gzip) {
    msg.set(bhttp::field::accept_encoding, "gzip");
  }
  msg.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    msg.content_length(request.body.size());
  }
  // Serialised straight into the text: the stream operator would bring the whole stream and
  // locale machinery into the program for this one use.
  std::string out;
  bhttp::serializer<true, bhttp::string_body> sr(msg);
  boost::system::error_code ec;
  do {
    sr.next(ec, [&](boost::system::error_code& next_ec, const auto& buffers) {
      next_ec = {};
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(boost::asio::buffer_size(buffers));
    });
  } while (!ec && !sr.is_done());
  return out;
}

// Reads one response from conn. Stops at the end of the headers first so that the caller can
// lift the header time-out, then reads the body.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): buf is left unset on purpose
struct ResponseReader {
  Conn* conn = nullptr;
  size_t max_header_bytes = 0;
  size_t max_body_bytes = 0;
  bool head_request = false;
  std::string pending;  // received, not yet consumed by the parser
  // One read's worth, kept for the whole answer. Left unset: the reader is a block of its own that
  // the allocator maps for each answer, and a page of it costs a fault only once a read fills it
  // (an answer of a few hundred bytes, one), where zeroing it faulted in all four. Only what a
  // read filled is used.
  std::array<char, size_t{16} * 1024> buf;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool received_any = false;
  // The peer ended the stream: the connection cannot carry another exchange.
  bool ended = false;

  void reset() {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
    parser->body_limit(max_body_bytes);
    if (head_request) {
      parser->skip(true);
    }
  }

  // Feeds what is pending; returns false when the parser needs more bytes.
  Result<bool> feed(bool want_header_only) {
    for (;;) {
      if (parser->is_done() || (want_header_only && parser->is_header_done())) {
        return true;
      }
      if (pending.empty()) {
        return false;
      }
      beast::error_code ec;
      size_t used = parser->put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more) {
        return false;
      }
      if (ec) {
        return Fail("malformed HTTP response: " + ec.message());
      }
      if (used == 0) {
        return false;
      }
    }
  }

  Task<Status> readUntil(bool header_only) {
    for (;;) {
      auto done = feed(header_only);
      if (!done) {
        co_return Fail(done.error());
      }
      if (*done) {
        co_return Ok();
      }
      auto n = co_await conn->ReadSome(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        co_return Fail(n.error());
      }
      if (*n == 0) {
        ended = true;
        // A body that runs to the end of the connection ends here; anything else was cut.
        if (parser->got_some()) {
          beast::error_code ec;
          parser->put_eof(ec);
          if (!ec && parser->is_done()) {
            co_return Ok();
          }
        }
        co_return Fail(received_any ? "unexpected EOF in the response"
                                    : "connection closed before any response");
      }
      received_any = true;
      pending.append(buf.data(), *n);
    }
  }
};

Task<Result<std::unique_ptr<Conn>>> dialWith(std::shared_ptr<Dialer> dialer, std::string network,
                                             std::string address) {
  co_return co_await dialer->Dial(std::move(network), std::move(address));
}

Task<void> shutdownConn(std::unique_ptr<Conn> conn) { co_await conn->Shutdown(); }

// Closes a connection nobody will use again, politely when it is TLS. The close_notify goes out
// on a task of its own so the caller is not held up by it.
void retire(std::unique_ptr<Conn> conn) {
  if (conn) {
    core::runtime::Spawn("http.closeConn", shutdownConn(std::move(conn)));
  }
}

// Methods whose request may be sent twice without harm (RFC 9110 9.2.2), the ones a transport
// may resend when a kept connection turns out dead.
bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string basicAuth(const ProxyAuth& auth) {
  // RFC 7617: standard Base64 of "user:password".
  return "Basic " + core::text::Base64(auth.User + ":" + auth.Password);
}

int64_t declaredLength(const bhttp::response_parser<bhttp::string_body>& parser) {
  auto length = parser.content_length();
  if (!length || *length > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  return static_cast<int64_t>(*length);
}

std::shared_ptr<logTransport>& defaultTransportSlot() {
  static auto* slot = new std::shared_ptr<logTransport>(std::make_shared<logTransport>());
  return *slot;
}

// A failure on the way to an HTTP proxy or through it: "proxyconnect <proxy url>: <why>".
Error proxyConnectError(const HttpProxy& proxy, const Error& why) {
  return why.Prefixed("proxyconnect " + proxy.url + ": ");
}

// Asks proxy for a tunnel to url over conn and reads its answer. Fails with the reason alone,
// for the caller to wrap.
Task<Status> openTunnel(Conn* conn, const HttpUrl* url, const HttpProxy* proxy,
                        const TransportOptions* options) {
  std::string wire = EncodeConnect(*url, proxy->auth);
  if (Status sent = co_await conn->WriteAll(std::span<const char>(wire.data(), wire.size()));
      !sent) {
    co_return Fail(sent.error());
  }
  ResponseReader reader;
  reader.conn = conn;
  reader.max_header_bytes = options->max_header_bytes;
  reader.max_body_bytes = 0;
  reader.head_request = true;  // a 2xx answer to CONNECT has no body: the tunnel follows
  reader.reset();
  Deadline header_deadline(options->response_header);
  header_deadline.Watch(conn);
  Status got = co_await reader.readUntil(/*header_only=*/true);
  header_deadline.Release();
  if (!got) {
    if (header_deadline.Expired()) {
      co_return Fail("timeout awaiting the answer to CONNECT");
    }
    co_return Fail(got.error());
  }
  auto& msg = reader.parser->get();
  if (Status open = CheckConnectAnswer(msg.result_int(), msg.reason(), proxy->auth.has_value());
      !open) {
    co_return open;
  }
  if (!reader.pending.empty()) {
    co_return Fail("proxy sent data before the tunnel was used");
  }
  co_return Ok();
}

// How one attempt of an exchange ended short of a whole answer.
struct Attempt {
  Status got;
  bool header_timeout = false;  // the response-header limit cut it
  bool malformed = false;       // the answer's status line made no sense
};

// Writes the request and reads the answer into reader: interim answers are read past, and the
// response-header limit runs from the end of the writing to the end of the real answer's
// headers.
Task<Attempt> sendAndRead(ResponseReader* reader, const std::string* wire,
                          std::chrono::nanoseconds response_header) {
  Attempt a;
  a.got = co_await reader->conn->WriteAll(std::span<const char>(wire->data(), wire->size()));
  if (!a.got) {
    co_return a;
  }
  {
    Deadline header_deadline(response_header);
    header_deadline.Watch(reader->conn);
    for (;;) {
      reader->reset();
      a.got = co_await reader->readUntil(/*header_only=*/true);
      if (!a.got) {
        a.header_timeout = header_deadline.Expired();
        co_return a;
      }
      unsigned status = reader->parser->get().result_int();
      AnswerKind kind = ClassifyStatus(status);
      if (kind == AnswerKind::kMalformed) {
        a.got = Fail("malformed HTTP response: status code " + std::to_string(status));
        a.malformed = true;
        co_return a;
      }
      if (kind == AnswerKind::kFinal) {
        break;
      }
      a.got = co_await reader->readUntil(/*header_only=*/false);
      if (!a.got) {
        co_return a;
      }
    }
  }
  a.got = co_await reader->readUntil(/*header_only=*/false);
  co_return a;
}

// The error an attempt without a whole answer ends the exchange with; none when the request goes
// out once more on a fresh connection.
std::optional<Error> attemptError(const Attempt& attempt, const ResponseReader& reader,
                                  bool cancelled, bool reused, bool may_repeat,
                                  std::chrono::nanoseconds response_header) {
  if (attempt.malformed) {
    return attempt.got.error();
  }
  if (cancelled) {
    return Error("http: request canceled", ErrorKind::kCancelled);
  }
  if (attempt.header_timeout) {
    return Error("http: timeout awaiting response headers after " +
                     core::format::FormatDuration(response_header),
                 ErrorKind::kTimeout);
  }
  // A kept connection the server closed between our check and our request: nothing of the
  // request was answered, so a request that may be repeated goes out once more on a new one.
  if (reused && !reader.received_any && may_repeat) {
    return std::nullopt;
  }
  return attempt.got.error();
}

// The answer reader holds, its body moved out.
Response takeResponse(ResponseReader& reader) {
  auto& parser = *reader.parser;
  auto& msg = parser.get();
  Response response;
  response.status_code = static_cast<int>(msg.result_int());
  response.reason = std::string(msg.reason());
  response.content_length = declaredLength(parser);
  for (const auto& field : msg) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(msg.body());
  return response;
}

// Whether the connection may carry another exchange after the answer reader read.
bool reusableAfter(const ResponseReader& reader) {
  const auto& parser = *reader.parser;
  return parser.get().keep_alive() && !parser.need_eof() && reader.pending.empty() && !reader.ended;
}

}  // namespace

Result<EncodedRequest> EncodeRequest(const Request& request, const HttpUrl& url,
                                     const std::optional<HttpProxy>& proxy) {
  bool absolute_form = proxy && !url.https;
  Headers extra;
  if (absolute_form && proxy->auth) {
    extra.emplace_back("Proxy-Authorization", basicAuth(*proxy->auth));
  }
  std::string target_form = absolute_form
                                ? std::string("http://") + url.host_header + url.request_target
                                : url.request_target;
  EncodedRequest out;
  auto wire = serialize(request, url, target_form, extra, &out.asked_gzip);
  if (!wire) {
    return Fail(wire.error());
  }
  out.wire = std::move(*wire);
  return out;
}

std::string EncodeConnect(const HttpUrl& url, const std::optional<ProxyAuth>& auth) {
  std::string authority = JoinHostPort(url.host, url.port);
  std::string wire = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (auth) {
    wire += "Proxy-Authorization: " + basicAuth(*auth) + "\r\n";
  }
  wire += "\r\n";
  return wire;
}

Status CheckConnectAnswer(unsigned status, std::string_view reason, bool sent_credentials) {
  std::string status_text = std::to_string(status) + " " + std::string(reason);
  // tinyproxy answers a wrong password with 401 rather than 407: both mean the credentials.
  if (status == 407 || status == 401) {
    return Fail(std::string(sent_credentials ? "proxy refused the credentials: "
                                             : "proxy requires credentials: ") +
                status_text);
  }
  if (status < 200 || status > 299) {
    return Fail("CONNECT refused: " + status_text);
  }
  return Ok();
}

AnswerKind ClassifyStatus(unsigned status) {
  // The parser takes any three digits.
  if (status < 100) {
    return AnswerKind::kMalformed;
  }
  // Interim answers (100 Continue, 103 Early Hints) precede the real one.
  if (status >= 200 || status == 101) {
    return AnswerKind::kFinal;
  }
  return AnswerKind::kInterim;
}

Status InflateIfAsked(Response& response, bool asked_gzip, size_t limit) {
  bool gzipped = std::any_of(response.headers.begin(), response.headers.end(), [](const auto& h) {
    return equalFold(h.first, "Content-Encoding") && equalFold(h.second, "gzip");
  });
  if (!asked_gzip || !gzipped || response.body.empty()) {
    return Ok();
  }
  auto plain = core::gzip::Gunzip(response.body, limit);
  if (!plain) {
    return Fail(plain.error());
  }
  response.body = std::move(*plain);
  response.content_length = -1;
  std::erase_if(response.headers, [](const auto& h) {
    return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
  });
  return Ok();
}

std::string PoolKey(const HttpUrl& url, const std::optional<HttpProxy>& proxy) {
  return (proxy ? proxy->url : std::string()) + "|" + (url.https ? "https" : "http") + "://" +
         JoinHostPort(url.host, url.port);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

std::string Response::StatusText() const {
  std::string out = std::to_string(status_code);
  if (!reason.empty()) {
    out += " " + reason;
  }
  return out;
}

ConnectionOpener OpenerFrom(std::shared_ptr<Dialer> dialer) {
  return [dialer = std::move(dialer)](const std::shared_ptr<CancelContext>& /*ctx*/,
                                      std::string network, std::string address) {
    return dialWith(dialer, std::move(network), std::move(address));
  };
}

// One kept connection and the timer that retires it.
struct logTransport::Idle {
  uint64_t id = 0;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Deadline> expiry;
};

// Where one exchange goes, worked out before the first byte is sent.
struct logTransport::Target {
  HttpUrl url;
  std::optional<HttpProxy> proxy;
  std::shared_ptr<const TlsConfig> tls;
};

logTransport::logTransport(TransportOptions options) : options_(std::move(options)) {
  if (!options_.opener) {
    options_.opener = [](std::shared_ptr<CancelContext> ctx, std::string network,
                         std::string address) {
      return Dial(std::move(ctx), std::move(network), std::move(address), kDialTimeout,
                  ReadWriteTimeout());
    };
  }
}

logTransport::~logTransport() {
  for (auto& [key, list] : idle_) {
    for (auto& idle : list) {
      idle->expiry.reset();
      idle->conn->Close();
    }
  }
}

Result<std::shared_ptr<const TlsConfig>> logTransport::tlsConfig() {
  if (!options_.tls) {
    auto made = TlsConfig::Make(TlsOptions{});
    if (!made) {
      return Fail(made.error());
    }
    options_.tls = *made;
  }
  return options_.tls;
}

std::unique_ptr<Conn> logTransport::takeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) {
    return nullptr;
  }
  auto& list = it->second;
  std::unique_ptr<Conn> found;
  // The most recently used first: it is the least likely to have been closed by the server.
  while (!list.empty() && !found) {
    std::unique_ptr<Idle> idle = std::move(list.back());
    list.pop_back();
    idle->expiry.reset();
    if (idle->conn->Reusable()) {
      found = std::move(idle->conn);
    } else {
      idle->conn->Close();
    }
  }
  if (list.empty()) {
    idle_.erase(it);
  }
  return found;
}

void logTransport::putIdle(const std::string& key, std::unique_ptr<Conn> conn) {
  auto& list = idle_[key];
  if (list.size() >= options_.max_idle_per_host ||
      options_.idle_conn <= std::chrono::nanoseconds::zero()) {
    if (list.empty()) {
      idle_.erase(key);
    }
    retire(std::move(conn));
    return;
  }
  auto idle = std::make_unique<Idle>();
  idle->id = next_idle_id_++;
  idle->conn = std::move(conn);
  idle->expiry = std::make_unique<Deadline>(options_.idle_conn);
  idle->expiry->Watch([weak = weak_from_this(), key, id = idle->id] {
    if (auto self = weak.lock()) {
      self->expireIdle(key, id);
    }
  });
  list.push_back(std::move(idle));
}

void logTransport::expireIdle(const std::string& key, uint64_t id) {
  auto it = idle_.find(key);
  if (it == idle_.end()) {
    return;
  }
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [id](const auto& i) { return i->id == id; });
  if (found == list.end()) {
    return;
  }
  std::unique_ptr<Idle> idle = std::move(*found);
  list.erase(found);
  if (list.empty()) {
    idle_.erase(it);
  }
  retire(std::move(idle->conn));
  // idle->expiry is the Deadline whose handler runs this; it outlives its own destruction here
  // through the state its handler holds.
}

void logTransport::CloseIdleConnections() {
  auto all = std::move(idle_);
  idle_.clear();
  for (auto& [key, list] : all) {
    for (auto& idle : list) {
      idle->expiry.reset();
      retire(std::move(idle->conn));
    }
  }
}

size_t logTransport::IdleConnectionsForTest() const {
  size_t n = 0;
  for (const auto& [key, list] : idle_) {
    n += list.size();
  }
  return n;
}

void logTransport::CancelRequest(const Request& request) {
  auto start = std::chrono::steady_clock::now();
  // A URL that does not read may still hold a password (one with "/" in it, say).
  std::string uri = WithoutUserinfo(request.url);
  if (auto parsed = ParseHttpUrl(request.url)) {
    uri = parsed->request_target;
  }
  if (options_.log_cancellations) {
    log::Warnf("Cancelling request with uri %q", uri);
  }
  if (request.cancel) {
    if (auto it = active_.find(request.cancel.get()); it != active_.end()) {
      if (auto ctx = it->second.lock()) {
        ctx->Cancel();
      }
    }
  }
  if (options_.log_cancellations) {
    log::Warnf("Request with uri %q successfully cancelled after %v", uri,
               std::chrono::steady_clock::now() - start);
  }
}

Task<Result<std::unique_ptr<Conn>>> logTransport::connect(std::shared_ptr<CancelContext> ctx,
                                                          std::shared_ptr<Target> target) {
  const HttpUrl& url = target->url;
  const std::optional<HttpProxy>& proxy = target->proxy;
  Error canceled("http: request canceled", ErrorKind::kCancelled);
  std::string address = proxy ? proxy->address : JoinHostPort(url.host, url.port);

  Result<std::unique_ptr<Conn>> dialed = co_await options_.opener(ctx, "tcp", address);
  if (ctx->Cancelled()) {
    if (dialed) {
      (*dialed)->Close();
    }
    co_return Fail(canceled);
  }
  if (!dialed) {
    if (proxy) {
      co_return Fail(proxyConnectError(*proxy, dialed.error()));
    }
    co_return Fail(dialed.error());
  }
  std::unique_ptr<Conn> conn = std::move(*dialed);
  // What a cancel closes while a layer is being set up; the layers above it fail with it.
  Conn* base = conn.get();
  auto watch = ctx->OnCancel([&base] {
    if (base != nullptr) {
      base->Close();
    }
  });

  if (proxy && proxy->tls) {
    auto secured =
        co_await TlsClient(std::move(conn), target->tls, proxy->host, options_.tls_handshake);
    if (!secured) {
      base = nullptr;
      co_return ctx->Cancelled() ? Fail(canceled)
                                 : Fail(proxyConnectError(*proxy, secured.error()));
    }
    conn = std::move(*secured);
  }

  if (proxy && url.https) {
    Status tunnel = co_await openTunnel(conn.get(), &url, &*proxy, &options_);
    if (!tunnel) {
      base = nullptr;
      conn->Close();
      co_return ctx->Cancelled() ? Fail(canceled) : Fail(proxyConnectError(*proxy, tunnel.error()));
    }
  }

  if (url.https) {
    auto secured =
        co_await TlsClient(std::move(conn), target->tls, url.host, options_.tls_handshake);
    base = nullptr;
    if (!secured) {
      co_return ctx->Cancelled() ? Fail(canceled) : Fail(secured.error());
    }
    conn = std::move(*secured);
  }
  base = nullptr;
  co_return conn;
}

Status logTransport::route(Target* target) {
  const HttpUrl& url = target->url;
  if (options_.proxy) {
    auto chosen = options_.proxy(url.https ? "https" : "http", url.host, url.port);
    if (!chosen) {
      return Fail(chosen.error());
    }
    target->proxy = std::move(*chosen);
  }
  if (url.https || (target->proxy && target->proxy->tls)) {
    auto tls = tlsConfig();
    if (!tls) {
      return Fail(tls.error());
    }
    target->tls = *tls;
  }
  return Ok();
}

Task<Result<Response>> logTransport::RoundTrip(Request request) {
  std::shared_ptr<logTransport> self = shared_from_this();
  auto parsed = ParseHttpUrl(request.url);
  if (!parsed) {
    co_return Fail(
        parsed.error().Prefixed(request.method + " " + WithoutUserinfo(request.url) + ": "));
  }
  auto target = std::make_shared<Target>();
  target->url = std::move(*parsed);
  const HttpUrl& url = target->url;
  std::string prefix = request.method + " " + url.display + ": ";
  auto fail = [&prefix](const Error& e) { return Fail(e.Prefixed(prefix)); };

  if (Status routed = route(target.get()); !routed) {
    co_return fail(routed.error());
  }
  Result<EncodedRequest> encoded = EncodeRequest(request, url, target->proxy);
  if (!encoded) {
    co_return fail(encoded.error());
  }

  if (!request.cancel) {
    request.cancel = std::make_shared<CancelContext>();
  }
  auto ctx = std::make_shared<CancelContext>();
  const CancelContext* id = request.cancel.get();
  active_[id] = ctx;
  struct Unregister {
    logTransport* t;
    const CancelContext* id;
    ~Unregister() { t->active_.erase(id); }
  } unregister{this, id};

  std::string key = PoolKey(url, target->proxy);
  for (;;) {
    std::unique_ptr<Conn> conn = takeIdle(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await connect(ctx, target);
      if (!made) {
        co_return fail(made.error());
      }
      conn = std::move(*made);
    }
    Conn* current = conn.get();
    auto watch = ctx->OnCancel([current] { current->Close(); });

    ResponseReader reader;
    reader.conn = current;
    reader.max_header_bytes = options_.max_header_bytes;
    reader.max_body_bytes = options_.max_body_bytes;
    reader.head_request = equalFold(request.method, "HEAD");
    Attempt attempt = co_await sendAndRead(&reader, &encoded->wire, options_.response_header);
    watch.Release();
    if (!attempt.got) {
      conn->Close();
      std::optional<Error> failed =
          attemptError(attempt, reader, ctx->Cancelled(), reused,
                       request.replayable || replayable(request.method), options_.response_header);
      if (!failed) {
        continue;
      }
      co_return fail(*failed);
    }

    bool keep = reusableAfter(reader);
    Response response = takeResponse(reader);
    if (keep) {
      putIdle(key, std::move(conn));
    } else {
      retire(std::move(conn));
    }
    if (Status inflated = InflateIfAsked(response, encoded->asked_gzip, options_.max_body_bytes);
        !inflated) {
      co_return fail(inflated.error());
    }
    co_return response;
  }
}

std::shared_ptr<logTransport> DefaultTransport() { return defaultTransportSlot(); }

void SetDefaultTransport(std::shared_ptr<logTransport> transport) {
  defaultTransportSlot() = std::move(transport);
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

std::shared_ptr<logTransport> Client::Transport() const {
  return options_.transport ? options_.transport : DefaultTransport();
}

Task<Result<Response>> Client::Do(Request request) {
  std::shared_ptr<logTransport> transport = Transport();
  if (!request.cancel) {
    request.cancel = std::make_shared<CancelContext>();
  }
  if (request.cancel->Cancelled()) {
    transport->CancelRequest(request);
    std::string display = WithoutUserinfo(request.url);
    if (auto parsed = ParseHttpUrl(request.url)) {
      display = parsed->display;
    }
    co_return Fail(request.method + " " + display + ": http: request canceled",
                   ErrorKind::kCancelled);
  }
  // The caller's cancel and our own limit both abandon the exchange through CancelRequest, so
  // each abandoned request leaves its two lines in the log.
  // Whichever comes first cancels, once: the other finds the exchange already abandoned.
  bool timed_out = false;
  bool abandoned = false;
  Deadline overall(options_.timeout);
  overall.Watch([&timed_out, &abandoned, transport, &request] {
    if (!std::exchange(abandoned, true)) {
      timed_out = true;
      transport->CancelRequest(request);
    }
  });
  auto watch = request.cancel->OnCancel([&abandoned, transport, &request] {
    if (!std::exchange(abandoned, true)) {
      transport->CancelRequest(request);
    }
  });
  Result<Response> result = co_await transport->RoundTrip(request);
  watch.Release();
  overall.Release();
  if (!result && timed_out) {
    std::string display = request.method + " " + WithoutUserinfo(request.url);
    if (auto parsed = ParseHttpUrl(request.url)) {
      display = request.method + " " + parsed->display;
    }
    co_return Fail(display + ": http: request timed out after " +
                       core::format::FormatDuration(options_.timeout),
                   ErrorKind::kTimeout);
  }
  co_return result;
}

}  // namespace qb::xnet::http
