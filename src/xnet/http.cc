#include "xnet/http.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "xnet/address.h"
#include "xnet/deadline.h"
#include "xnet/duration_text.h"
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

Result<std::string> serialize(const Request& request, const HttpUrl& target, bool* asked_gzip) {
  if (!validFieldName(request.method)) {
    return Fail("invalid method \"" + request.method + "\"");
  }
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(request.method);
  msg.target(target.request_target);
  bool has_host = false;
  bool has_encoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!validFieldName(name) || !validFieldValue(value)) {
      return Fail("invalid header field " + name);
    }
    has_host = has_host || equalFold(name, "Host");
    has_encoding = has_encoding || equalFold(name, "Accept-Encoding");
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
  *asked_gzip = !has_encoding && !equalFold(request.method, "HEAD");
  if (*asked_gzip) {
    msg.set(bhttp::field::accept_encoding, "gzip");
  }
  msg.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "PATCH") {
    msg.content_length(request.body.size());
  }
  std::ostringstream out;
  out << msg;
  return std::move(out).str();
}

Result<std::string> gunzip(const std::string& data, size_t limit) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect the gzip wrapper, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail("gzip: cannot start inflating");
  }
  std::string out;
  std::array<char, 16 * 1024> chunk{};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return Fail("gzip: inflated body larger than " + std::to_string(limit) + " bytes");
    }
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members form one stream (RFC 1952 2.2).
      if (zs.avail_in == 0) {
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Fail("gzip: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return Fail("gzip: " + why);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.dialer) {
    options_.dialer = std::make_shared<TcpDialer>();
  }
}

namespace {

// Reads one response from conn. Stops at the end of the headers first so that the caller can
// lift the header time-out, then reads the body.
struct ResponseReader {
  Conn* conn = nullptr;
  size_t max_header_bytes = 0;
  size_t max_body_bytes = 0;
  bool head_request = false;
  std::string pending;  // received, not yet consumed by the parser
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool received_any = false;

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
    std::array<char, 16 * 1024> buf{};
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

}  // namespace

Task<Result<Response>> Client::Do(Request request) {
  auto target = ParseHttpUrl(request.url);
  if (!target) {
    co_return Fail(request.method + " " + WithoutUserinfo(request.url) + ": " +
                   target.error().message());
  }
  std::string prefix = request.method + " " + target->display + ": ";
  auto fail = [&prefix](const Error& e) { return Fail(prefix + e.message(), e.kind()); };

  bool asked_gzip = false;
  auto wire = serialize(request, *target, &asked_gzip);
  if (!wire) {
    co_return fail(wire.error());
  }
  std::shared_ptr<const TlsConfig> tls = options_.tls;
  if (target->https && !tls) {
    auto made = TlsConfig::Make(TlsOptions{});
    if (!made) {
      co_return fail(made.error());
    }
    tls = options_.tls = *made;
  }

  const Timeouts& limits = options_.timeouts;
  Error overall_error("http: request timed out after " + FormatDuration(limits.overall),
                      ErrorKind::kTimeout);
  std::unique_ptr<Conn> conn;
  Deadline overall(limits.overall);
  auto dialed = co_await options_.dialer->Dial("tcp", JoinHostPort(target->host, target->port));
  if (overall.Expired()) {
    co_return fail(overall_error);
  }
  if (!dialed) {
    co_return fail(dialed.error());
  }
  conn = std::move(*dialed);
  if (target->https) {
    overall.Watch(conn.get());
    auto secured = co_await TlsClient(std::move(conn), tls, target->host, limits.tls_handshake);
    overall.Release();
    if (overall.Expired()) {
      co_return fail(overall_error);
    }
    if (!secured) {
      co_return fail(secured.error());
    }
    conn = std::move(*secured);
  }
  overall.Watch(conn.get());

  Status sent = co_await conn->WriteAll(std::span<const char>(wire->data(), wire->size()));
  if (!sent) {
    co_return fail(overall.Expired() ? overall_error : sent.error());
  }

  ResponseReader reader;
  reader.conn = conn.get();
  reader.max_header_bytes = options_.max_header_bytes;
  reader.max_body_bytes = options_.max_body_bytes;
  reader.head_request = equalFold(request.method, "HEAD");
  {
    Deadline header_deadline(limits.response_header);
    header_deadline.Watch(conn.get());
    for (;;) {
      reader.reset();
      Status got = co_await reader.readUntil(/*header_only=*/true);
      if (!got) {
        if (overall.Expired()) {
          co_return fail(overall_error);
        }
        if (header_deadline.Expired()) {
          co_return fail(Error("http: timeout awaiting response headers after " +
                                   FormatDuration(limits.response_header),
                               ErrorKind::kTimeout));
        }
        co_return fail(got.error());
      }
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      unsigned status = reader.parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) {
        break;
      }
      Status rest = co_await reader.readUntil(/*header_only=*/false);
      if (!rest) {
        co_return fail(overall.Expired() ? overall_error : rest.error());
      }
    }
  }
  Status body = co_await reader.readUntil(/*header_only=*/false);
  overall.Release();
  conn->Close();
  if (!body) {
    co_return fail(overall.Expired() ? overall_error : body.error());
  }

  auto& msg = reader.parser->get();
  Response response;
  response.status_code = static_cast<int>(msg.result_int());
  response.reason = std::string(msg.reason());
  bool gzipped = false;
  for (const auto& field : msg) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    gzipped = gzipped ||
              (field.name() == bhttp::field::content_encoding && equalFold(field.value(), "gzip"));
  }
  response.body = std::move(msg.body());
  // Only what we asked for ourselves is inflated; a caller that chose its own encoding gets
  // the bytes as sent.
  if (asked_gzip && gzipped && !response.body.empty()) {
    auto plain = gunzip(response.body, options_.max_body_bytes);
    if (!plain) {
      co_return fail(plain.error());
    }
    response.body = std::move(*plain);
    std::erase_if(response.headers, [](const auto& h) {
      return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
    });
  }
  co_return response;
}

}  // namespace qb::xnet::http
