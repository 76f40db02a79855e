#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::xnet {

// The one reading of "host:port" and "[v6]:port" for every address the agent is given (aggregator,
// proxy, dial targets). Brackets are removed from an IPv6 host; the port text is returned
// unchecked, for callers that judge it in their own words. Errors read "address <text>: <reason>"
// with the reasons "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address" and "unexpected ']' in address".
struct HostPortText {
  std::string host;
  std::string port;
};
Result<HostPortText> SplitHostPortText(std::string_view address);

struct HostPort {
  std::string host;  // without brackets, also for IPv6 literals
  uint16_t port = 0;
};

// SplitHostPortText, and the port must be a decimal number from 0 to 65535
// ("address <text>: invalid port" otherwise).
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: brackets an IPv6 literal host.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace qb::xnet
