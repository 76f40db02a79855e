#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::xnet::proxy {

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// An IP address in 16 bytes, an IPv4 address in its IPv4-mapped form, so that 10.1.2.3 and
// ::ffff:10.1.2.3 are one address wherever addresses are compared.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};

  bool IsV4() const;  // IPv4 or IPv4-mapped
  bool IsLoopback() const;
  bool operator==(const IpAddr&) const = default;
};

// Dotted-decimal IPv4 or textual IPv6, as inet_pton reads them: no zone, no brackets, no
// shortened or zero-padded IPv4 forms. Names are never resolved.
std::optional<IpAddr> ParseIp(std::string_view text);

// An address block, its prefix counted over the 16-byte form (an IPv4 /8 is /104 here).
struct IpNet {
  IpAddr base;  // host bits cleared
  int prefix_bits = 0;

  bool Contains(const IpAddr& ip) const;
};

// "address/prefix" with a decimal prefix of at most 32 for IPv4 and 128 for IPv6; the address
// may have host bits set (10.1.2.3/8 is 10.0.0.0/8).
std::optional<IpNet> ParseCidr(std::string_view text);

}  // namespace qb::xnet::proxy
