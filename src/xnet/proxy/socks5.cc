#include "xnet/proxy/socks5.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

#include "core/format/format.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "xnet/address.h"
#include "xnet/proxy/address.h"
#include "xnet/proxy/socks5_wire.h"

namespace qb::xnet::proxy {

namespace {

using core::runtime::Event;
using core::runtime::Timer;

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

// One exchange with the proxy: its connection, and how an I/O failure reads, "<what> SOCKS5
// proxy at ADDR: <error text>", the text telling a time-out from the rest.
struct Exchange {
  Conn* conn = nullptr;
  std::string addr;
  const ExchangeGuard* guard = nullptr;
  std::chrono::nanoseconds timeout{};

  Error ioError(std::string_view what, const Error& error) const {
    if (guard->Expired()) {
      return Error(
          std::string(what) + addr + ": timed out after " + core::format::FormatDuration(timeout),
          ErrorKind::kTimeout);
    }
    return error.Prefixed(std::string(what) + addr + ": ");
  }
};

// Writes one message of the exchange; what names it in the failure ("greeting to").
core::runtime::Task<Status> send(const Exchange* x, std::string bytes, std::string_view what) {
  if (Status sent = co_await x->conn->WriteAll(std::span<const char>(bytes)); !sent) {
    co_return Fail(x->ioError("proxy: failed to write " + std::string(what) + " SOCKS5 proxy at ",
                              sent.error()));
  }
  co_return Ok();
}

// Reads exactly buf.size() bytes of a reply; what names it in the failure ("greeting from").
core::runtime::Task<Status> receive(const Exchange* x, std::span<char> buf, std::string_view what) {
  if (Status got = co_await readFull(x->conn, buf); !got) {
    co_return Fail(x->ioError("proxy: failed to read " + std::string(what) + " SOCKS5 proxy at ",
                              got.error()));
  }
  co_return Ok();
}

// Offers the methods we can use and returns the one the proxy chose.
core::runtime::Task<Result<uint8_t>> negotiateMethod(const Exchange* x, bool offer_password) {
  std::string greeting = Socks5Greeting(offer_password);
  if (Status sent = co_await send(x, std::move(greeting), "greeting to"); !sent) {
    co_return Fail(sent.error());
  }
  std::array<char, 2> reply{};
  if (Status got = co_await receive(x, reply, "greeting from"); !got) {
    co_return Fail(got.error());
  }
  co_return Socks5DecodeMethodReply(reply, x->addr);
}

// The username/password sub-negotiation, for a proxy that chose it, offered or not.
core::runtime::Task<Status> authenticate(const Exchange* x, ProxyAuth auth) {
  Result<std::string> request = Socks5AuthRequest(auth, x->addr);
  if (!request) {
    co_return Fail(request.error());
  }
  if (Status sent = co_await send(x, std::move(*request), "authentication request to"); !sent) {
    co_return sent;
  }
  std::array<char, 2> reply{};
  if (Status got = co_await receive(x, reply, "authentication reply from"); !got) {
    co_return got;
  }
  co_return Socks5DecodeAuthReply(reply, x->addr);
}

// Asks for the tunnel and reads the proxy's reply to its end, so that the connection carries
// only the tunnel's bytes afterwards. The bound address it reports is of no use to a client.
core::runtime::Task<Status> requestConnect(const Exchange* x, Socks5Destination destination) {
  Result<std::string> request = Socks5ConnectRequest(destination);
  if (!request) {
    co_return Fail(request.error());
  }
  if (Status sent = co_await send(x, std::move(*request), "connect request to"); !sent) {
    co_return sent;
  }
  std::array<char, 4> reply{};
  if (Status got = co_await receive(x, reply, "connect reply from"); !got) {
    co_return got;
  }
  Result<Socks5BoundAddress> bound = Socks5DecodeConnectReply(reply, x->addr);
  if (!bound) {
    co_return Fail(bound.error());
  }
  size_t address_bytes = bound->bytes;
  if (bound->length_byte) {
    std::array<char, 1> length{};
    if (Status got = co_await receive(x, length, "domain length from"); !got) {
      co_return got;
    }
    address_bytes = static_cast<uint8_t>(length[0]);
  }
  std::array<char, 255> discard{};
  if (Status got = co_await receive(x, std::span(discard.data(), address_bytes), "address from");
      !got) {
    co_return got;
  }
  co_return co_await receive(x, std::span(discard.data(), 2), "port from");
}

// The whole exchange, step by step: the destination is checked before a byte goes out.
core::runtime::Task<Status> runExchange(const Exchange* x, std::string address, ProxyAuth auth) {
  Result<Socks5Destination> destination = Socks5ParseDestination(address);
  if (!destination) {
    co_return Fail(destination.error());
  }
  Result<uint8_t> method = co_await negotiateMethod(x, Socks5CanOfferPassword(auth));
  if (!method) {
    co_return Fail(method.error());
  }
  if (*method == kSocks5MethodPassword) {
    if (Status authenticated = co_await authenticate(x, auth); !authenticated) {
      co_return authenticated;
    }
  }
  co_return co_await requestConnect(x, std::move(*destination));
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

  Exchange x{conn.get(), addr_, &guard, exchange_timeout_};
  // A local, not a braced temporary, in the awaited call: g++ 12 frees such a temporary's
  // strings wrongly ("free(): invalid pointer" in the dial tests).
  ProxyAuth auth{user_, password_};
  Status done = co_await runExchange(&x, std::move(address), std::move(auth));
  if (!done) {
    conn->Close();
    co_return Fail(done.error());
  }
  co_return std::move(conn);
}

Result<std::shared_ptr<Dialer>> FromURL(Url* url, std::shared_ptr<Dialer> forward) {
  // An empty host would be the local host to the socket calls, and the proxy credentials would
  // go to whatever listens there.
  if (url == nullptr || url->Hostname().empty() || url->scheme.empty()) {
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
