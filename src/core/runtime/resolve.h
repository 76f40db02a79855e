#pragma once

// For the socket code that must turn a host name into addresses: like asio_bridge.h, this
// header brings Asio's address types with it.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/runtime/result.h"
#include "core/runtime/task.h"
#include "core/runtime/wait.h"

namespace qb::core::runtime {

enum class AddressFamily { kAny, kV4, kV6 };

// Resolves host without blocking the loop: a literal address needs no lookup and no thread;
// a name is looked up by the system resolver on a short-lived helper thread that posts the
// answer back and ends, so no resolver thread stays behind (Asio's own resolver keeps one for
// the life of the process). Failures read "lookup <host>: <reason>". Returns nullopt when
// give_up (if given) becomes ready first; the helper thread then finishes on its own. An empty
// host is the local host, as in an address written ":8034": the loopback addresses of the family.
Task<std::optional<Result<std::vector<boost::asio::ip::address>>>> Resolve(std::string host,
                                                                           AddressFamily family,
                                                                           Waitable* give_up);

}  // namespace qb::core::runtime
