#include "core/aggregator/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "core/base/panic.h"
#include "core/format/format.h"
#include "core/runtime/asio_bridge.h"
#include "core/runtime/wait.h"
#include "xnet/address.h"
#include "xnet/resolve.h"

namespace qb::core::aggregator {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using runtime::AsyncOp;

namespace {

constexpr std::string_view kDummyAddress = "STA_test_dummy";
constexpr std::string_view kUnsupportedSocketText = "socket type not supported by OS";

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string endpointText(const udp::endpoint& ep) {
  return xnet::JoinHostPort(ep.address().to_string(), ep.port());
}

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// A tasks-only lock: tasks interleave at their awaits, so a write that has to wait for the
// socket must keep the next one from starting on the same connection. Taking a free lock costs
// nothing; only a task that finds it held waits (and allocates its wait).
class LoopMutex : public runtime::Waitable {
 public:
  bool Ready() const override { return !held_; }
  bool TryLock() {
    if (held_) {
      return false;
    }
    held_ = true;
    return true;
  }
  Task<void> Lock() {
    while (!TryLock()) {
      co_await runtime::WaitReady(*this);
    }
  }
  void Unlock() {
    held_ = false;
    NotifyWaiters();
  }

 private:
  bool held_ = false;
};

class udpclient final : public Client {  // NOLINT(readability-identifier-naming): its own name
 public:
  udpclient(udp::socket conn, udp::endpoint dst) : conn_(std::move(conn)), dst_(std::move(dst)) {}

  std::string Addr() const override { return endpointText(dst_); }

  Task<Status> Close() override {
    error_code ec;
    conn_.close(ec);
    if (ec) {
      co_return Fail("close udp: " + lowerFirst(ec.message()));
    }
    co_return Ok();
  }

  bool IsPacketOriented() const override { return true; }

  Task<void> Reset() override { co_return; }

  WriteOp Write(std::span<const uint8_t> bytes) override {
    // The socket is non-blocking: a datagram the kernel cannot take now comes back as
    // would-block instead of stalling the loop, and only then is the send awaited.
    error_code ec;
    size_t n = conn_.send_to(asio::buffer(bytes.data(), bytes.size()), dst_, 0, ec);
    if (!ec) {
      return WriteOp(Result<size_t>(n));
    }
    if (!wouldBlock(ec)) {
      return WriteOp(Result<size_t>(Fail(writeError(ec))));
    }
    return WriteOp(sendWhenWritable(bytes));
  }

 private:
  std::string writeError(const error_code& ec) const {
    return "write udp " + Addr() + ": " + lowerFirst(ec.message());
  }

  Task<Result<size_t>> sendWhenWritable(std::span<const uint8_t> bytes) {
    auto [ec, n] = co_await AsyncOp<error_code, size_t>([&](auto handler) {
      conn_.async_send_to(asio::buffer(bytes.data(), bytes.size()), dst_, std::move(handler));
    });
    if (ec) {
      co_return Fail(writeError(ec));
    }
    co_return n;
  }

  udp::socket conn_;
  udp::endpoint dst_;
};

class unixclient final : public Client {  // NOLINT(readability-identifier-naming): its own name
 public:
  explicit unixclient(std::string path) : dst_(std::move(path)), conn_(runtime::IoContext()) {}

  std::string Addr() const override { return closed_ ? "<nil>" : dst_; }

  Task<Status> Close() override {
    co_await mux_.Lock();
    drop();
    closed_ = true;
    dst_.clear();
    mux_.Unlock();
    co_return Ok();
  }

  bool IsPacketOriented() const override { return false; }

  // Closes what it forgets: a connection dropped without closing would leak its descriptor.
  Task<void> Reset() override {
    co_await mux_.Lock();
    drop();
    mux_.Unlock();
  }

  WriteOp Write(std::span<const uint8_t> bytes) override {
    if (!mux_.TryLock()) {
      return WriteOp(writeAfterLock(bytes));
    }
    return writeLocked(bytes);
  }

 private:
  // Called with mux_ held; the write releases it when it completes.
  WriteOp writeLocked(std::span<const uint8_t> bytes) {
    if (!conn_.is_open()) {
      if (closed_) {
        return done(Fail("UnixClient.Write: closed"));
      }
      if (!connect()) {
        return done(Fail("UnixClient.Write: cannot connect"));
      }
    }
    if (bytes.empty()) {
      return done(size_t{0});
    }
    // MSG_NOSIGNAL: a listener that went away must give EPIPE here, not kill the agent.
    ssize_t n =
        ::send(conn_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) {
      return done(static_cast<size_t>(n));
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = writeError(error_code(errno, boost::system::system_category()));
      drop();
      return done(Fail(std::move(why)));
    }
    // The peer's buffer is full: the rest goes out when the socket can take it, and the lock
    // stays held so that no other write can slip in between.
    return WriteOp(finishWrite(bytes, n < 0 ? 0 : static_cast<size_t>(n)));
  }

  Task<Result<size_t>> writeAfterLock(std::span<const uint8_t> bytes) {
    co_await mux_.Lock();
    co_return co_await writeLocked(bytes);
  }

  Task<Result<size_t>> finishWrite(std::span<const uint8_t> bytes, size_t sent) {
    auto [ec, n] = co_await AsyncOp<error_code, size_t>([&](auto handler) {
      asio::async_write(conn_, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                        std::move(handler));
    });
    size_t total = sent + n;
    Result<size_t> result = total;
    if (ec) {
      result = Fail(writeError(ec));
      drop();
    } else if (total < 1) {
      result = Fail(format::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d",
                                    total, bytes.size()));
      drop();
    }
    mux_.Unlock();
    co_return result;
  }

  WriteOp done(Result<size_t> result) {
    mux_.Unlock();
    return WriteOp(std::move(result));
  }

  // A Unix stream connect completes at once: it succeeds, or fails (no socket file, nobody
  // listening, a full backlog gives EAGAIN on a non-blocking socket). So it never waits.
  bool connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (dst_.empty() || dst_.size() >= sizeof(addr.sun_path)) {
      return false;
    }
    std::memcpy(addr.sun_path, dst_.data(), dst_.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + dst_.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return false;
    }
    error_code ec;
    conn_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    return true;
  }

  void drop() {
    error_code ignored;
    conn_.close(ignored);
  }

  std::string writeError(const error_code& ec) const {
    return "write unix ->" + dst_ + ": " + lowerFirst(ec.message());
  }

  std::string dst_;
  bool closed_ = false;
  asio::local::stream_protocol::socket conn_;
  LoopMutex mux_;
};

std::string& dummyBuffer() {
  // Never destroyed: a task may still write to it while the process exits.
  static auto* buffer = new std::string();
  return *buffer;
}

class dummyClient final : public Client {  // NOLINT(readability-identifier-naming): its own name
 public:
  std::string Addr() const override { return "dummy"; }
  Task<Status> Close() override { co_return Ok(); }
  bool IsPacketOriented() const override { return true; }
  Task<void> Reset() override { co_return; }
  WriteOp Write(std::span<const uint8_t> bytes) override {
    std::string& buffer = dummyBuffer();
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!bytes.empty() && bytes.back() != '\n') {
      buffer += '\n';
    }
    return WriteOp(Result<size_t>(bytes.size()));
  }
};

}  // namespace

Error UnsupportedSocketError() {
  return Error(std::string(kUnsupportedSocketText), ErrorKind::kUnsupported);
}

bool IsUnsupportedSocket(const Error& error) {
  return error.kind() == ErrorKind::kUnsupported && error.message() == kUnsupportedSocketText;
}

Task<Result<std::unique_ptr<Client>>> NewClient(std::string network, std::string address) {
  if (address == kDummyAddress) {
    dummyBuffer().clear();
    co_return std::unique_ptr<Client>(std::make_unique<dummyClient>());
  }
  if (network == "auto") {
    network = address.starts_with('/') ? "unix" : "udp";
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    co_return co_await UDPClient(std::move(network), std::move(address));
  }
  if (network == "unix") {
    co_return UnixClient(std::move(address));
  }
  throw Panic("unsupported network type: " + network);
}

Task<Result<std::unique_ptr<Client>>> UDPClient(std::string network, std::string address) {
  xnet::AddressFamily family = network == "udp4"   ? xnet::AddressFamily::kV4
                               : network == "udp6" ? xnet::AddressFamily::kV6
                                                   : xnet::AddressFamily::kAny;
  auto host_port = xnet::SplitHostPort(address);
  if (!host_port) {
    co_return Fail(host_port.error());
  }
  auto resolved = co_await xnet::Resolve(host_port->host, family, nullptr);
  if (!*resolved) {
    co_return Fail(resolved->error());
  }
  // Either family will do for "udp"; IPv4 first, as "localhost" is usually meant.
  std::optional<asio::ip::address> chosen;
  for (const asio::ip::address& a : **resolved) {
    bool fits =
        family == xnet::AddressFamily::kAny || (family == xnet::AddressFamily::kV4) == a.is_v4();
    if (fits && (!chosen || (a.is_v4() && !chosen->is_v4()))) {
      chosen = a;
    }
  }
  if (!chosen) {
    co_return Fail("address " + address + ": no suitable address found");
  }
  udp::endpoint dst(*chosen, host_port->port);
  // The local socket is opened for the destination's family, which is known only now.
  udp::socket conn(runtime::IoContext());
  error_code ec;
  conn.open(dst.protocol(), ec);
  if (!ec) {
    conn.bind(udp::endpoint(dst.protocol(), 0), ec);
  }
  if (!ec) {
    conn.non_blocking(true, ec);
  }
  if (ec) {
    co_return Fail("listen " + network + ": " + lowerFirst(ec.message()));
  }
  co_return std::unique_ptr<Client>(std::make_unique<udpclient>(std::move(conn), dst));
}

std::unique_ptr<Client> UnixClient(std::string path) {
  return std::make_unique<unixclient>(std::move(path));
}

std::string DummyBufferForTest() { return dummyBuffer(); }

}  // namespace qb::core::aggregator
