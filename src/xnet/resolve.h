#pragma once

// For the socket code that must turn a host name into addresses: like asio_bridge.h, this
// header brings Asio's address types with it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/result.h"
#include "core/runtime/task.h"
#include "core/runtime/wait.h"

namespace qb::xnet {

enum class AddressFamily { kAny, kV4, kV6 };

// Resolves host without blocking the loop and without another thread: a literal address needs
// no lookup; a name is looked up by a DNS client that reads /etc/hosts and /etc/resolv.conf
// itself (the C library's name-service switch would load shared modules at run time, which a
// static binary cannot rely on), its sockets and time-outs driven by this loop. Failures read
// "lookup <host>: <reason>", "no such host" for a name that does not exist. Returns nullopt when
// give_up (if given) becomes ready first; the lookup is then abandoned. An empty host is the
// local host, as in an address written ":8034": the loopback addresses of the family.
core::runtime::Task<std::optional<Result<std::vector<boost::asio::ip::address>>>> Resolve(
    std::string host, AddressFamily family, core::runtime::Waitable* give_up);

// For tests only: points the lookups that start afterwards at a private resolver set-up. An
// empty field keeps the system's: resolv_conf replaces /etc/resolv.conf (its options, such as
// timeout and attempts, apply), hosts replaces /etc/hosts, servers ("127.0.0.1:5353,...")
// replaces the name servers the configuration lists.
struct ResolverConfigForTest {
  std::string resolv_conf;
  std::string hosts;
  std::string servers;
};
void SetResolverConfigForTest(ResolverConfigForTest config);

}  // namespace qb::xnet
