#include "xnet/proxy/socks5.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "xnet/proxy/address.h"

namespace qb::xnet::proxy {

namespace {

using core::runtime::Event;
using core::runtime::Timer;

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kMethodRefused = 0xff;
constexpr uint8_t kPasswordVersion = 1;  // RFC 1929's sub-negotiation version
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrName = 3;
constexpr uint8_t kAddrIPv6 = 4;
constexpr size_t kMaxField = 255;  // one length byte

std::string_view replyReason(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Cuts a stalled exchange: when the timer fires first, the proxy connection is closed, which
// fails the pending read or write. Shared by the dialing task and its watchdog, which may end
// in either order.
struct ExchangeWatch {
  Timer timer;
  Event done;
  Conn* conn = nullptr;
  bool expired = false;
};

core::runtime::Task<void> watchExchange(std::shared_ptr<ExchangeWatch> watch) {
  co_await core::runtime::WaitAny(&watch->timer, &watch->done);
  if (!watch->done.IsSet() && watch->conn != nullptr) {
    watch->expired = true;
    watch->conn->Close();
  }
}

// Ends the watch however the dial ends, the dialing task's frame being destroyed included, so
// the watchdog never touches a connection that is gone.
class ExchangeGuard {
 public:
  explicit ExchangeGuard(std::shared_ptr<ExchangeWatch> watch) : watch_(std::move(watch)) {}
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  ~ExchangeGuard() {
    if (watch_) {
      watch_->conn = nullptr;
      watch_->timer.Cancel();
      watch_->done.Set();
    }
  }
  bool Expired() const { return watch_ && watch_->expired; }

 private:
  std::shared_ptr<ExchangeWatch> watch_;
};

// Reads exactly buf.size() bytes and never more: whatever follows the proxy's reply already
// belongs to the tunnel. The end of the stream before the first byte reads "EOF", within the
// field "unexpected EOF".
core::runtime::Task<Status> readFull(Conn* conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = co_await conn->ReadSome(buf.subspan(got));
    if (!n) {
      co_return Fail(n.error());
    }
    if (*n == 0) {
      co_return Fail(got == 0 ? "EOF" : "unexpected EOF");
    }
    got += *n;
  }
  co_return Ok();
}

void appendBytes(std::vector<char>& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(static_cast<char>(b));
  }
}

// The port of the destination: a decimal number, sign allowed, from 1 to 65535.
Result<uint16_t> parseDestinationPort(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    return Fail("proxy: failed to parse port number: " + text);
  }
  if (n < 1 || n > 65535) {
    return Fail("proxy: port number out of range: " + text);
  }
  return static_cast<uint16_t>(n);
}

}  // namespace

socks5::socks5(Auth auth, std::string addr, std::shared_ptr<Dialer> forward,
               std::chrono::nanoseconds exchange_timeout)
    : user_(std::move(auth.User)),
      password_(std::move(auth.Password)),
      addr_(std::move(addr)),
      forward_(std::move(forward)),
      exchange_timeout_(exchange_timeout) {}

Task<Result<std::unique_ptr<Conn>>> socks5::Dial(std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  Result<std::unique_ptr<Conn>> dialed = co_await forward_->Dial(network_, addr_);
  if (!dialed) {
    co_return Fail(dialed.error());
  }
  std::unique_ptr<Conn> conn = std::move(*dialed);
  co_return co_await handshake(std::move(conn), std::move(address));
}

Task<Result<std::unique_ptr<Conn>>> socks5::handshake(std::unique_ptr<Conn> conn,
                                                      std::string address) {
  std::shared_ptr<ExchangeWatch> watch;
  if (exchange_timeout_ > std::chrono::nanoseconds::zero()) {
    watch = std::make_shared<ExchangeWatch>();
    watch->conn = conn.get();
    watch->timer.ExpiresAfter(exchange_timeout_);
    core::runtime::Spawn("socks5 exchange watch", watchExchange(watch));
  }
  // A local outlives no parameter: the watchdog lets go of conn before conn can go away.
  ExchangeGuard guard(watch);

  auto fail = [&](std::string message, ErrorKind kind = ErrorKind::kOther) {
    conn->Close();
    return Fail(std::move(message), kind);
  };
  // "<what> SOCKS5 proxy at ADDR: <error text>", the error text telling a time-out from the rest.
  auto io_fail = [&](std::string_view what, const Error& error) {
    if (guard.Expired()) {
      return fail(std::string(what) + addr_ + ": timed out after " +
                      core::format::FormatDuration(exchange_timeout_),
                  ErrorKind::kTimeout);
    }
    return fail(std::string(what) + addr_ + ": " + error.message(), error.kind());
  };

  Result<HostPortText> destination = SplitHostPortText(address);
  if (!destination) {
    co_return fail(destination.error().message());
  }
  Result<uint16_t> port = parseDestinationPort(destination->port);
  if (!port) {
    co_return fail(port.error().message());
  }

  // The username/password method is offered only when RFC 1929 can carry the credentials.
  bool offer_password =
      !user_.empty() && user_.size() <= kMaxField && password_.size() <= kMaxField;
  std::vector<char> out;
  if (offer_password) {
    appendBytes(out, {kVersion, 2, kMethodNone, kMethodPassword});
  } else {
    appendBytes(out, {kVersion, 1, kMethodNone});
  }
  if (Status sent = co_await conn->WriteAll(out); !sent) {
    co_return io_fail("proxy: failed to write greeting to SOCKS5 proxy at ", sent.error());
  }

  std::array<char, 4> reply{};
  if (Status got = co_await readFull(conn.get(), std::span(reply.data(), 2)); !got) {
    co_return io_fail("proxy: failed to read greeting from SOCKS5 proxy at ", got.error());
  }
  auto version = static_cast<uint8_t>(reply[0]);
  auto method = static_cast<uint8_t>(reply[1]);
  if (version != kVersion) {
    co_return fail("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                   std::to_string(version));
  }
  if (method == kMethodRefused) {
    co_return fail("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
  }

  if (method == kMethodPassword) {
    // A proxy may pick this method without our offering it. Credentials that RFC 1929's length
    // bytes cannot carry are not sent at all: a wrapped length would put the password's bytes
    // where the proxy reads the next field.
    if (user_.size() > kMaxField || password_.size() > kMaxField) {
      co_return fail("proxy: username or password longer than 255 bytes for SOCKS5 proxy at " +
                     addr_);
    }
    out.clear();
    appendBytes(out, {kPasswordVersion, static_cast<uint8_t>(user_.size())});
    out.insert(out.end(), user_.begin(), user_.end());
    appendBytes(out, {static_cast<uint8_t>(password_.size())});
    out.insert(out.end(), password_.begin(), password_.end());
    if (Status sent = co_await conn->WriteAll(out); !sent) {
      co_return io_fail("proxy: failed to write authentication request to SOCKS5 proxy at ",
                        sent.error());
    }
    if (Status got = co_await readFull(conn.get(), std::span(reply.data(), 2)); !got) {
      co_return io_fail("proxy: failed to read authentication reply from SOCKS5 proxy at ",
                        got.error());
    }
    if (reply[1] != 0) {
      co_return fail("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
    }
  }

  out.clear();
  appendBytes(out, {kVersion, kCommandConnect, 0});
  if (std::optional<IpAddr> ip = ParseIp(destination->host)) {
    if (ip->IsV4()) {
      appendBytes(out, {kAddrIPv4});
      out.insert(out.end(), ip->bytes.begin() + 12, ip->bytes.end());
    } else {
      appendBytes(out, {kAddrIPv6});
      out.insert(out.end(), ip->bytes.begin(), ip->bytes.end());
    }
  } else {
    const std::string& name = destination->host;
    if (name.size() > kMaxField) {
      co_return fail("proxy: destination hostname too long: " + name);
    }
    appendBytes(out, {kAddrName, static_cast<uint8_t>(name.size())});
    out.insert(out.end(), name.begin(), name.end());
  }
  appendBytes(out, {static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port & 0xff)});
  if (Status sent = co_await conn->WriteAll(out); !sent) {
    co_return io_fail("proxy: failed to write connect request to SOCKS5 proxy at ", sent.error());
  }

  if (Status got = co_await readFull(conn.get(), std::span(reply.data(), 4)); !got) {
    co_return io_fail("proxy: failed to read connect reply from SOCKS5 proxy at ", got.error());
  }
  std::string_view reason = replyReason(static_cast<uint8_t>(reply[1]));
  if (!reason.empty()) {
    co_return fail("proxy: SOCKS5 proxy at " + addr_ +
                   " failed to connect: " + std::string(reason));
  }

  // The bound address the proxy reports is of no use to a client: read past it.
  size_t address_bytes = 0;
  switch (static_cast<uint8_t>(reply[3])) {
    case kAddrIPv4:
      address_bytes = 4;
      break;
    case kAddrIPv6:
      address_bytes = 16;
      break;
    case kAddrName: {
      if (Status got = co_await readFull(conn.get(), std::span(reply.data(), 1)); !got) {
        co_return io_fail("proxy: failed to read domain length from SOCKS5 proxy at ", got.error());
      }
      address_bytes = static_cast<uint8_t>(reply[0]);
      break;
    }
    default:
      co_return fail("proxy: got unknown address type " +
                     std::to_string(static_cast<uint8_t>(reply[3])) + " from SOCKS5 proxy at " +
                     addr_);
  }
  std::array<char, kMaxField> discard{};
  if (Status got = co_await readFull(conn.get(), std::span(discard.data(), address_bytes)); !got) {
    co_return io_fail("proxy: failed to read address from SOCKS5 proxy at ", got.error());
  }
  if (Status got = co_await readFull(conn.get(), std::span(discard.data(), 2)); !got) {
    co_return io_fail("proxy: failed to read port from SOCKS5 proxy at ", got.error());
  }
  co_return std::move(conn);
}

Result<std::shared_ptr<Dialer>> FromURL(Url* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return Fail("proxy: invalid URL");
  }
  Auth auth;
  if (url->has_user) {
    auth.User = url->user;
    auth.Password = url->password.value_or("");
  }
  if (Result<HostPortText> split = SplitHostPortText(url->host); !split) {
    if (!SplitHostPortText(url->host + ":1080")) {
      return Fail("proxy: invalid Host " + url->host);
    }
    url->host += ":1080";
  } else {
    uint32_t n = 0;
    const std::string& port = split->port;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 ||
        n > 65535) {
      return Fail("proxy: invalid port in " + url->host);
    }
  }
  if (url->scheme == "socks" || url->scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<socks5>(std::move(auth), url->host, std::move(forward)));
  }
  return Fail("proxy: unknown scheme: " + url->scheme);
}

}  // namespace qb::xnet::proxy
