/*
 * Makes direct TCP connections and moves bytes over them on the Asio loop. TcpDialer::Dial checks
 * the network, splits the address, resolves the host and tries the addresses in turn; the first
 * socket to connect is moved into a TcpConn. One time budget, started before the lookup, covers
 * the lookup and the connects, and a Deadline enforces it by closing the socket being connected.
 * Failures come back as values, their system messages lowercased to follow a prefix.
 */
#include "xnet/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "core/format/format.h"
#include "core/runtime/asio_bridge.h"
#include "core/runtime/timer.h"
#include "core/runtime/wait.h"
#include "xnet/address.h"
#include "xnet/deadline.h"
#include "xnet/resolve.h"
#include "xnet/tcp_conn.h"

namespace qb::xnet {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using core::format::FormatDuration;
using core::runtime::AsyncOp;
using core::runtime::Event;
using core::runtime::Loop;
using core::runtime::Timer;
using core::runtime::WaitAny;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

std::string endpointText(const tcp::socket& s, bool local) {
  error_code ec;
  tcp::endpoint ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  // Empty when the socket cannot name that end, for instance because the peer has already gone.
  return ec ? std::string() : endpointText(ep);
}

using Family = AddressFamily;

bool familyMatches(const asio::ip::address& a, Family family) {
  // For kV6 the comparison is false == is_v4(), so it holds for IPv6 addresses only.
  return family == Family::kAny || (family == Family::kV4) == a.is_v4();
}

void setKeepAlive(tcp::socket& socket, std::chrono::nanoseconds period) {
  error_code ec;
  if (period <= std::chrono::nanoseconds::zero()) {
    return;
  }
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // The socket options take whole seconds: 22.5 s becomes 23, and 300 ms becomes 1 rather than 0,
  // which the kernel rejects.
  auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  int value = static_cast<int>(secs);
  // Best effort: a failure here leaves the kernel's defaults, which still detect a dead peer.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof value);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The texts come from socket_, as the parameter is already moved from, and are kept because a
// closed socket can no longer supply them for error messages.
TcpConn::TcpConn(tcp::socket socket)
    : socket_(std::move(socket)),
      local_(endpointText(socket_, true)),
      remote_(endpointText(socket_, false)) {}

TcpConn::~TcpConn() { Close(); }

Task<Result<size_t>> TcpConn::ReadSome(std::span<char> buf) {
  auto [ec, n] = co_await AsyncOp<error_code, size_t>([&](auto handler) {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
  // The peer's orderly end is a success of 0 bytes, which ResponseReader takes as the end of the
  // stream. Callers pass a non-empty buf, since an empty one also yields 0.
  if (ec == asio::error::eof) {
    co_return size_t{0};
  }
  if (ec) {
    co_return Fail("read tcp " + local_ + "->" + remote_ + ": " + lowerFirst(ec.message()));
  }
  co_return n;
}

Task<Status> TcpConn::WriteAll(std::span<const char> data) {
  auto [ec, n] = co_await AsyncOp<error_code, size_t>([&](auto handler) {
    // Repeats partial writes until all of data is sent or an error occurs, so data must stay valid
    // and no other write may start on this socket meanwhile.
    asio::async_write(socket_, asio::buffer(data.data(), data.size()), std::move(handler));
  });
  (void)n;
  if (ec) {
    co_return Fail("write tcp " + local_ + "->" + remote_ + ": " + lowerFirst(ec.message()));
  }
  co_return Ok();
}

bool TcpConn::Reusable() const {
  if (!socket_.is_open()) {
    return false;
  }
  // An idle HTTP/1.1 connection has nothing to read; readable means the server's FIN, a reset,
  // or bytes nobody asked for, and a request sent now would be lost.
  pollfd p{};
  p.fd = const_cast<tcp::socket&>(socket_).native_handle();
  p.events = POLLIN | POLLRDHUP;
  // The zero time-out makes this a check without waiting. Only 0, no event at all, counts as
  // reusable; a failed poll returns -1 and so reads as not reusable.
  return ::poll(&p, 1, 0) == 0;
}

// Can be called repeatedly: the is_open test makes later calls do nothing. Closing also completes
// a pending read or write with an error, which is what a Deadline watching this connection relies
// on.
void TcpConn::Close() {
  error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

Task<Result<std::unique_ptr<Conn>>> TcpDialer::Dial(std::string network, std::string address) {
  Family family = Family::kAny;
  if (network == "tcp4") {
    family = Family::kV4;
  } else if (network == "tcp6") {
    family = Family::kV6;
  } else if (network != "tcp") {
    co_return Fail("dial " + network + " " + address + ": unsupported network",
                   ErrorKind::kUnsupported);
  }
  std::string prefix = "dial " + network + " " + address + ": ";
  auto host_port = SplitHostPort(address);
  if (!host_port) {
    co_return Fail(host_port.error().Prefixed(prefix));
  }
  std::string timeout_text =
      prefix + "connect timed out after " + FormatDuration(options_.connect_timeout);

  auto start = std::chrono::steady_clock::now();
  bool limited = options_.connect_timeout > std::chrono::nanoseconds::zero();
  Timer resolve_timer;
  if (limited) {
    resolve_timer.ExpiresAfter(options_.connect_timeout);
  }
  auto resolved = co_await Resolve(host_port->host, family, limited ? &resolve_timer : nullptr);
  // Two layers of outcome: an empty outer value means the timer ran out first, a failed inner
  // result is the lookup's own error.
  if (!resolved) {
    co_return Fail(timeout_text, ErrorKind::kTimeout);
  }
  if (!*resolved) {
    co_return Fail(resolved->error().Prefixed(prefix));
  }

  // What is left of the time after the lookup applies to all the connect attempts together.
  auto left = options_.connect_timeout - (std::chrono::steady_clock::now() - start);
  // Deadline takes zero or less as no limit, so a budget used up by the lookup is raised to 1 ns:
  // with 30 s allowed and 30.001 s spent, left is -1 ms and would otherwise never expire. Without
  // a limit, left is already zero or negative and passes as it is.
  Deadline deadline(limited ? std::max(left, std::chrono::nanoseconds(1)) : left);
  std::string last_error = "no suitable address found";
  for (const asio::ip::address& a : **resolved) {
    if (!familyMatches(a, family)) {
      continue;
    }
    tcp::socket socket(core::runtime::IoContext());
    tcp::endpoint ep(a, host_port->port);
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) {
      // Only the last failure is reported in the end; the initial text survives when no address
      // was tried.
      last_error = lowerFirst(ec.message());
      continue;
    }
    // Closing the socket is what cuts a connect that takes too long.
    deadline.Watch([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [connect_ec] = co_await AsyncOp<error_code>(
        [&](auto handler) { socket.async_connect(ep, std::move(handler)); });
    // The cut refers to the local socket, so it is dropped before the socket is moved or goes out
    // of scope.
    deadline.Release();
    // Tested before connect_ec, because a connect that was cut reports only an aborted operation
    // and would otherwise pass for an ordinary failure and start the next address.
    if (deadline.Expired()) {
      co_return Fail(timeout_text, ErrorKind::kTimeout);
    }
    if (connect_ec) {
      last_error = "connect: " + lowerFirst(connect_ec.message());
      continue;
    }
    setKeepAlive(socket, options_.keep_alive);
    std::unique_ptr<Conn> conn = std::make_unique<TcpConn>(std::move(socket));
    co_return conn;
  }
  co_return Fail(prefix + last_error);
}

}  // namespace qb::xnet
