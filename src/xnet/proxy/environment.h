#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "xnet/dialer.h"

namespace qb::xnet::proxy {

// Reads one environment variable; an unset variable reads as "", as an empty one does, since
// every rule here treats the two alike. Tests pass their own instead of the process's.
using Environment = std::function<std::string(std::string_view name)>;

// The variables of this process, read at the moment of each call.
Environment ProcessEnvironment();

// The process-wide dialer for direct connections: to a SOCKS5 proxy found in the environment,
// and to destinations that bypass it. The connection layer sets it at start-up, before any
// proxy is chosen, to its time-out dialer; until then it is a TcpDialer with its defaults. Set
// before concurrent tasks exist; read-only afterwards.
std::shared_ptr<Dialer> directDialer();
void SetDirectDialer(std::shared_ptr<Dialer> dialer);

// The SOCKS5 proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first usable one, values
// without "://" taken as socks://), wrapped in a PerHost that sends NO_PROXY (else no_proxy)
// destinations to direct when that list is set. Returns direct itself when no variable names a
// usable SOCKS5 proxy, which tells the caller to apply the HTTP proxy variables instead.
std::shared_ptr<Dialer> FromEnvironment(const Environment& env, std::shared_ptr<Dialer> direct);
// The same over the process's environment and directDialer().
std::shared_ptr<Dialer> FromEnvironment();

// One variable's SOCKS5 dialer (wrapped as above), or null when the variable is unset, empty or
// unusable. Unusable values are skipped without a word: the next variable is tried.
std::shared_ptr<Dialer> fromEnvironment(std::string_view name, const Environment& env,
                                        std::shared_ptr<Dialer> direct);

}  // namespace qb::xnet::proxy
