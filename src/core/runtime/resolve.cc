/*
 * Turns a host name into IP addresses for a task on the loop. Resolve answers empty hosts and
 * literal addresses at once; other names go to a detached thread, since getaddrinfo blocks. That
 * thread posts its answer to the loop, where a job stores it in the shared Lookup and sets the
 * event the task waits on. The event is therefore set and checked on the loop alone.
 */
#include "core/runtime/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/runtime/hooks.h"
#include "core/runtime/loop.h"
#include "core/runtime/timer.h"

namespace qb::core::runtime {

namespace asio = boost::asio;

namespace {

using Addresses = std::vector<asio::ip::address>;

// The answer of one lookup, handed from the helper thread to the loop by a posted job; the
// loop-side Event wakes the waiting task, which may have given up in the meantime.
struct Lookup {
  Event done;
  Result<Addresses> addresses = Fail("lookup not finished");
};

// Runs on the helper thread and shares nothing with the loop: it works on its arguments and
// returns the addresses in the resolver's order, or a failure naming the host.
Result<Addresses> resolveBlocking(const std::string& host, AddressFamily family) {
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::kV4   ? AF_INET
                    : family == AddressFamily::kV6 ? AF_INET6
                                                   : AF_UNSPEC;
  // One socket type only, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return Fail("lookup " + host + ": " + why);
  }
  Addresses out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeaddrinfo(list);
  // A successful lookup may still hold no address of the two families handled, and callers get a
  // failure rather than an empty list.
  if (out.empty()) {
    return Fail("lookup " + host + ": no such host");
  }
  return out;
}

}  // namespace

Task<std::optional<Result<Addresses>>> Resolve(std::string host, AddressFamily family,
                                               Waitable* give_up) {
  if (host.empty()) {
    Addresses loopback;
    if (family != AddressFamily::kV6) {
      loopback.push_back(asio::ip::address_v4::loopback());
    }
    if (family != AddressFamily::kV4) {
      loopback.push_back(asio::ip::address_v6::loopback());
    }
    co_return Result<Addresses>(std::move(loopback));
  }
  boost::system::error_code ec;
  // A literal is returned whatever family was asked for: "::1" with kV4 still gives the IPv6
  // address.
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    co_return Result<Addresses>(Addresses{literal});
  }
  // Shared, because the posted job still writes here after a task that gave up has gone.
  auto lookup = std::make_shared<Lookup>();
  NoteThreadCreate();
  std::thread([lookup, host, family] {
    auto answer = resolveBlocking(host, family);
    Loop::Default().Post([lookup, answer = std::move(answer)]() mutable {
      // Stored before the event is set, so a woken task finds the answer in place.
      lookup->addresses = std::move(answer);
      lookup->done.Set();
    });
  }).detach();
  if (give_up != nullptr) {
    co_await WaitAny(&lookup->done, give_up);
  } else {
    co_await lookup->done.Wait();
  }
  // The event decides, not which wait ended first: an answer that is in by now is returned even if
  // give_up is ready too.
  if (!lookup->done.IsSet()) {
    co_return std::nullopt;
  }
  co_return std::move(lookup->addresses);
}

}  // namespace qb::core::runtime
