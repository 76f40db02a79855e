// Feeds one input to the HTTP client as the server's (or the proxy's) byte stream: the status
// line and headers, chunked and gzip bodies, interim answers, early close and reads cut anywhere,
// then a second request on the same transport, which reuses the connection when the first answer
// left it clean. The same bytes also go to the transport's pure steps that read outside bytes:
// inflating a gzip body and judging a status or a proxy's answer to CONNECT.
//
// Input layout: a flags byte, then the server's byte stream, cut into reads where it holds a NUL
// byte when flag 0x01 is set. Flags 0x06 choose the request (GET, HEAD, POST, or GET with the
// caller's own Accept-Encoding: gzip, which the client must then leave compressed). Flag 0x08
// sends the requests through an HTTP proxy; with flag 0x10 as well the destination is https, so
// the stream is first the proxy's answer to CONNECT. Flag 0x20 makes a second request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/loop.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_server.h"
#include "xnet/http.h"
#include "xnet/http_wire.h"
#include "xnet/proxy/scripted_proxy.h"
#include "xnet/tls.h"

namespace {

using qb::xnet::http::Request;
using qb::xnet::http::Response;
using qb::xnet::proxy::testing::ProxyScript;
using qb::xnet::proxy::testing::ScriptedDialer;

constexpr size_t kMaxBody = 1 << 16;

using qb::fuzz::check;

std::shared_ptr<const qb::xnet::TlsConfig> skipVerify() {
  static const std::shared_ptr<const qb::xnet::TlsConfig> kConfig = [] {
    qb::xnet::TlsOptions options;
    options.verify = qb::xnet::TlsVerify::kSkip;
    auto made = qb::xnet::TlsConfig::Make(options);
    check(made.has_value());
    return *made;
  }();
  return kConfig;
}

bool hasHeader(const Response& r, std::string_view name) { return r.Header(name).has_value(); }

// A declared length describes the body as received, except for a HEAD (no body follows), for
// answers that never carry one, and for a body the caller asked compressed.
void checkAnswer(const qb::Result<Response>& got, bool head, bool caller_gzip,
                 std::string_view stream) {
  if (!got) {
    check(!got.error().message().empty());
    // No message carries the proxy's password, unless the server sent it and the message quotes
    // the server.
    check(stream.find("s3cret") != std::string_view::npos ||
          got.error().message().find("s3cret") == std::string::npos);
    return;
  }
  check(got->status_code >= 100 && got->status_code <= 999);
  check(got->body.size() <= kMaxBody);
  const bool bodiless =
      got->status_code < 200 || got->status_code == 204 || got->status_code == 304;
  if (got->content_length >= 0 && !head && !caller_gzip && !bodiless) {
    check(static_cast<size_t>(got->content_length) == got->body.size());
  }
}

void fuzzClient(uint8_t flags, std::string_view text) {
  auto script = qb::fuzz::ScriptOf(text, (flags & 0x01) != 0);
  // What the server sent, as one stream: the reads joined, without the NUL bytes that cut them.
  std::string sent;
  for (const std::string& read : script->replies) {
    sent += read;
  }
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<std::shared_ptr<ProxyScript>>{script});
  qb::xnet::http::TransportOptions options;
  options.opener = qb::xnet::http::OpenerFrom(dialer);
  options.tls = skipVerify();
  options.max_header_bytes = 4096;
  options.max_body_bytes = kMaxBody;
  const bool proxied = (flags & 0x08) != 0;
  if (proxied) {
    options.proxy = [](std::string_view, std::string_view,
                       uint16_t) -> qb::Result<std::optional<qb::xnet::HttpProxy>> {
      qb::xnet::HttpProxy p;
      p.host = "proxy.example";
      p.address = "proxy.example:3128";
      p.auth = qb::xnet::ProxyAuth{"u", "s3cret"};
      p.url = "http://u:xxxxx@proxy.example:3128";
      return std::optional<qb::xnet::HttpProxy>(p);
    };
  }
  auto transport = std::make_shared<qb::xnet::http::logTransport>(options);
  qb::xnet::http::ClientOptions client_options;
  client_options.transport = transport;
  client_options.timeout = std::chrono::nanoseconds(0);
  qb::xnet::http::Client client(client_options);

  Request req;
  req.url = proxied && (flags & 0x10) != 0 ? "https://api.example/v1?q=1" : "http://api.example/v1";
  bool caller_gzip = false;
  switch ((flags >> 1) & 0x03) {
    case 1:
      req.method = "HEAD";
      break;
    case 2:
      req.method = "POST";
      req.body = "{}";
      break;
    case 3:
      req.headers.emplace_back("Accept-Encoding", "gzip");
      caller_gzip = true;
      break;
    default:
      break;
  }
  const bool head = req.method == "HEAD";
  Request again = req;
  checkAnswer(qb::core::runtime::BlockOn(client.Do(std::move(req))), head, caller_gzip, sent);
  if ((flags & 0x20) != 0) {
    checkAnswer(qb::core::runtime::BlockOn(client.Do(std::move(again))), head, caller_gzip, sent);
    // The second exchange may only use the one scripted connection again: no other was dialed.
    check(dialer->dialed.size() <= 2);
  }
  transport->CloseIdleConnections();
  // The scripted exchange completes without the loop turning; one turn lets the cancelled
  // timers' handlers run, so runs do not pile them up.
  qb::core::runtime::BlockOn(qb::fuzz::YieldOnce());
}

void fuzzWire(uint8_t flags, std::string_view text) {
  Response r;
  r.status_code = 200;
  r.headers = {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(text.size())}};
  r.body = std::string(text);
  r.content_length = static_cast<int64_t>(text.size());
  const bool asked = (flags & 0x40) == 0;
  qb::Status inflated = qb::xnet::http::InflateIfAsked(r, asked, kMaxBody);
  if (!asked || text.empty()) {
    // Left exactly as sent: not the client's to inflate, or nothing to inflate.
    check(inflated.has_value() && r.body == text && hasHeader(r, "Content-Encoding"));
  } else if (inflated) {
    check(!hasHeader(r, "Content-Encoding") && !hasHeader(r, "Content-Length"));
    check(r.content_length == -1 && r.body.size() <= kMaxBody);
  } else {
    check(inflated.error().message().starts_with("gzip: "));
  }

  unsigned status = 0;
  for (size_t i = 0; i < text.size() && i < 4; ++i) {
    status = status * 256 + static_cast<uint8_t>(text[i]);
  }
  status %= 1000;
  const qb::xnet::http::AnswerKind kind = qb::xnet::http::ClassifyStatus(status);
  check((kind == qb::xnet::http::AnswerKind::kMalformed) == (status < 100));
  check((kind == qb::xnet::http::AnswerKind::kInterim) ==
        (status >= 100 && status < 200 && status != 101));
  const std::string_view reason = text.substr(std::min<size_t>(text.size(), 4));
  qb::Status answer = qb::xnet::http::CheckConnectAnswer(status, reason, (flags & 0x80) != 0);
  check(answer.has_value() == (status >= 200 && status < 300));
  if (!answer) {
    check(!answer.error().message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzzClient(flags, text);
  fuzzWire(flags, text);
  return 0;
}
