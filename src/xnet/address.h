#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::xnet {

struct HostPort {
  std::string host;  // without brackets, also for IPv6 literals
  uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". The port must be a number from 0 to 65535.
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: brackets an IPv6 literal host.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace qb::xnet
