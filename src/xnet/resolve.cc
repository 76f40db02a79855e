#include "xnet/resolve.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime/asio_bridge.h"
#include "core/runtime/read_file.h"
#include "core/runtime/timer.h"
#include "core/text/numeric_host.h"

namespace qb::xnet {

namespace {

namespace asio = boost::asio;
using core::runtime::Event;
using core::runtime::IoContext;
using core::runtime::ReadWholeFile;
using core::runtime::Task;
using core::runtime::Waitable;

using Addresses = std::vector<asio::ip::address>;
using boost::system::error_code;

ResolverConfigForTest& testConfig() {
  static ResolverConfigForTest config;
  return config;
}

// The options of resolv.conf that the resolver library in use does not read itself: how long to
// wait for a server and how often to ask (on its own it would wait 5+10+20+40 s for a server
// that never answers), use-vc (ask over TCP only, for networks that drop DNS over UDP) and
// no-aaaa (ask for no IPv6 address). The options lines and RES_OPTIONS are read here, with the C
// library's defaults and limits: 5 s, 2 attempts.
struct Retry {
  int timeout_s = 5;
  int attempts = 2;
  bool use_vc = false;
  bool no_aaaa = false;
};

void applyOptions(std::string_view text, Retry* retry) {
  while (!text.empty()) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    size_t end = text.find_first_of(" \t");
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    auto number = [&](std::string_view name, int limit, int* out) {
      if (word.substr(0, name.size()) != name) {
        return;
      }
      int n = 0;
      auto rest = word.substr(name.size());
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec == std::errc() && p != rest.data() && n >= 1) {
        *out = std::min(n, limit);
      }
    };
    number("timeout:", 30, &retry->timeout_s);
    number("attempts:", 5, &retry->attempts);
    retry->use_vc = retry->use_vc || word == "use-vc";
    retry->no_aaaa = retry->no_aaaa || word == "no-aaaa";
  }
}

Retry readRetry(const std::string& resolv_conf) {
  Retry retry;
  // read(2), not a file stream: streams would bring the C++ stream and locale code, some
  // hundreds of KB, into the static binary.
  const std::string text = ReadWholeFile(resolv_conf).value_or(std::string());
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view v(text.data() + start, end - start);
    start = end + 1;
    if (v.substr(0, 7) == "options" && v.size() > 7 && (v[7] == ' ' || v[7] == '\t')) {
      applyOptions(v.substr(7), &retry);
    }
  }
  if (const char* env = std::getenv("RES_OPTIONS"); env != nullptr) {
    applyOptions(env, &retry);
  }
  return retry;
}

// The library's own socket calls, but for one thing. A connected UDP socket reports the ICMP
// error of a datagram to a closed port on whichever call comes next. When two queries (A and
// AAAA) go to a server whose port is closed, the send of the second one draws the error of the
// first: the library moves the second query on to the next server, and the first one, whose
// error was spent, waits out its whole time-out (5 s by default) on the dead server. Sending
// again lets the datagram draw an error of its own, which the next read then reports, and the
// library moves every query on that server on at once.
ares_socket_t openSocket(int domain, int type, int protocol, void* /*data*/) {
  return ::socket(domain, type, protocol);
}

int closeSocket(ares_socket_t fd, void* /*data*/) { return ::close(fd); }

int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* /*data*/) {
  return ::connect(fd, addr, len);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* from_len, void* /*data*/) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void* /*data*/) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (sent < 0 && errno == ECONNREFUSED) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM) {
      sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    }
  }
  return sent;
}

constexpr ares_socket_functions kSocketFunctions = {&openSocket, &closeSocket, &connectSocket,
                                                    &receiveFrom, &sendVector};

// The texts the agent gave when the C library resolved its names: a name that does not exist
// (or has no address of the family) is "no such host", a server that fails or never answers is
// a temporary failure.
std::string reason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return "no such host";
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return "Temporary failure in name resolution";
    default:
      return ares_strerror(status);
  }
}

// One lookup on a channel of its own, so that giving up on it cancels nothing else, and the
// resolver configuration is read afresh for each (a long-lived agent sees a changed
// /etc/resolv.conf). The channel tells which sockets it wants watched; each is watched by the
// loop, and a loop timer stands for its next time-out. Every wait holds the lookup alive, and
// carries the number of the socket entry it was made for, since a descriptor number can come
// back for a new socket while a cancelled wait for the old one is still queued.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(std::string host) : host_(std::move(host)), timer_(IoContext()) {}
  // NOLINTNEXTLINE(bugprone-exception-escape): a timer cancel throws only on a broken invariant
  ~Lookup() { Close(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  Status Start(AddressFamily family) {
    const ResolverConfigForTest& config = testConfig();
    Retry retry = readRetry(config.resolv_conf.empty() ? "/etc/resolv.conf" : config.resolv_conf);
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.sock_state_cb = &Lookup::onSocketState;
    options.sock_state_cb_data = this;
    options.timeout = retry.timeout_s * 1000;
    options.tries = retry.attempts;
    if (retry.use_vc) {
      options.flags = ARES_FLAG_USEVC;
      mask |= ARES_OPT_FLAGS;
    }
    if (!config.resolv_conf.empty()) {
      options.resolvconf_path = const_cast<char*>(config.resolv_conf.c_str());
      mask |= ARES_OPT_RESOLVCONF;
    }
    int rc = ares_init_options(&channel_, &options, mask);
    if (rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return Fail("lookup " + host_ + ": " + ares_strerror(rc));
    }
    ares_set_socket_functions(channel_, &kSocketFunctions, nullptr);
    if (!config.servers.empty()) {
      rc = ares_set_servers_ports_csv(channel_, config.servers.c_str());
      if (rc != ARES_SUCCESS) {
        return Fail("lookup " + host_ + ": " + ares_strerror(rc));
      }
    }
    ares_addrinfo_hints hints{};
    // no-aaaa asks for IPv4 addresses only when either family would do. Unlike the C library,
    // which still takes IPv6 addresses from the hosts file then, the hosts file's IPv6 entries
    // are left out as well: the library has no way to ask the one without the other.
    const bool any = family == AddressFamily::kAny;
    hints.ai_family = family == AddressFamily::kV4 || (any && retry.no_aaaa) ? AF_INET
                      : family == AddressFamily::kV6                         ? AF_INET6
                                                                             : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (!config.hosts.empty()) {
      // Only then does the library take the hosts file from CARES_HOSTS.
      hints.ai_flags |= ARES_AI_ENVHOSTS;
    }
    // An answer from the hosts file comes back inside this call.
    ares_getaddrinfo(channel_, host_.c_str(), nullptr, &hints, &Lookup::onAnswer, this);
    arm();
    return {};
  }

  // Ends the lookup if it still runs; the waits still queued then find no channel and stop.
  void Close() {
    if (channel_ != nullptr) {
      ares_channel channel = channel_;
      ares_destroy(channel);
      channel_ = nullptr;
    }
    sockets_.clear();
    timer_.cancel();
  }

  Event done;
  Result<Addresses> answer = Fail("lookup not finished");

 private:
  struct Socket {
    Socket(ares_socket_t fd, uint64_t number) : descriptor(IoContext(), fd), serial(number) {}
    // The channel closes the socket itself: hand it back rather than close it here.
    ~Socket() {
      error_code ignored;
      descriptor.cancel(ignored);
      descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    uint64_t serial;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    if (!readable && !writable) {
      self->sockets_.erase(fd);
      return;
    }
    auto& entry = self->sockets_[fd];
    if (!entry) {
      entry = std::make_unique<Socket>(fd, ++self->serial_);
    }
    entry->want_read = readable != 0;
    entry->want_write = writable != 0;
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<Lookup*>(arg);
    if (self->done.IsSet()) {
      // Given up on: the channel reports the abandoned query as it goes.
      if (result != nullptr) {
        ares_freeaddrinfo(result);
      }
      return;
    }
    if (status == ARES_SUCCESS) {
      Addresses out;
      for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(n->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sin->sin_addr, b.size());
          out.emplace_back(asio::ip::address_v4(b));
        } else if (n->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, b.size());
          out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
        }
      }
      if (out.empty()) {
        self->answer = Fail("lookup " + self->host_ + ": no such host");
      } else {
        self->answer = std::move(out);
      }
    } else {
      self->answer = Fail("lookup " + self->host_ + ": " + reason(status));
    }
    if (result != nullptr) {
      ares_freeaddrinfo(result);
    }
    // Wakes the waiting task on a later turn, outside the channel's own call.
    self->done.Set();
  }

  // Starts the waits the channel wants and that are not pending yet, and sets the timer to its
  // next time-out.
  void arm() {
    if (channel_ == nullptr || done.IsSet()) {
      return;
    }
    for (auto& [fd, socket] : sockets_) {
      if (socket->want_read && !socket->reading) {
        socket->reading = true;
        socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                      [self = shared_from_this(), fd = fd, serial = socket->serial](
                                          error_code ec) { self->onReady(fd, serial, true, ec); });
      }
      if (socket->want_write && !socket->writing) {
        socket->writing = true;
        socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                      [self = shared_from_this(), fd = fd, serial = socket->serial](
                                          error_code ec) { self->onReady(fd, serial, false, ec); });
      }
    }
    timeval limit{};
    if (ares_timeout(channel_, nullptr, &limit) != nullptr) {
      timer_.expires_after(std::chrono::seconds(limit.tv_sec) +
                           std::chrono::microseconds(limit.tv_usec));
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec && self->channel_ != nullptr) {
          ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
          self->arm();
        }
      });
    }
  }

  void onReady(ares_socket_t fd, uint64_t serial, bool read, error_code ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->serial != serial) {
      return;
    }
    (read ? it->second->reading : it->second->writing) = false;
    if (ec || channel_ == nullptr) {
      return;
    }
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    arm();
  }

  std::string host_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::unique_ptr<Socket>> sockets_;
  uint64_t serial_ = 0;
  asio::steady_timer timer_;
};

void initLibrary() {
  [[maybe_unused]] static const int kInitialised = ares_library_init(ARES_LIB_INIT_ALL);
}

}  // namespace

void SetResolverConfigForTest(ResolverConfigForTest config) {
  // The hosts file has no channel option: the library reads this variable when a lookup asks
  // it to, which only a test set-up does.
  if (config.hosts.empty()) {
    ::unsetenv("CARES_HOSTS");
  } else {
    ::setenv("CARES_HOSTS", config.hosts.c_str(), 1);
  }
  testConfig() = std::move(config);
}

// An empty host is the local host, as the socket calls take it.
Addresses loopbackAddresses(AddressFamily family) {
  Addresses loopback;
  if (family != AddressFamily::kV6) {
    loopback.push_back(asio::ip::address_v4::loopback());
  }
  if (family != AddressFamily::kV4) {
    loopback.push_back(asio::ip::address_v6::loopback());
  }
  return loopback;
}

Task<std::optional<Result<Addresses>>> Resolve(std::string host, AddressFamily family,
                                               Waitable* give_up) {
  if (host.empty()) {
    co_return Result<Addresses>(loopbackAddresses(family));
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    co_return Result<Addresses>(Addresses{literal});
  }
  // The resolver library would read "0177.0.0.1" as 177.0.0.1 where the C library reads
  // 127.0.0.1: such a host is nobody's in particular, so it is looked up nowhere.
  if (core::text::IsAmbiguousNumericHost(host)) {
    co_return Result<Addresses>(
        Fail("lookup " + host + ": " + std::string(core::text::kNumericHostRule)));
  }
  initLibrary();
  auto lookup = std::make_shared<Lookup>(host);
  Status started = lookup->Start(family);
  if (!started) {
    lookup->Close();
    co_return Result<Addresses>(Fail(started.error()));
  }
  if (give_up != nullptr) {
    co_await WaitAny(&lookup->done, give_up);
  } else {
    co_await lookup->done.Wait();
  }
  bool finished = lookup->done.IsSet();
  lookup->Close();
  if (!finished) {
    co_return std::nullopt;
  }
  co_return std::move(lookup->answer);
}

}  // namespace qb::xnet
