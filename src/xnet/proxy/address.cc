/*
 * Parses IP addresses and CIDR blocks and tests membership, holding each address as 16 bytes
 * whichever family it was written in. IPv4 sits in the last four bytes behind the mapped prefix,
 * so one mask and one comparison serve both families. ParseCidr clears the host bits of the base,
 * which Contains relies on when it masks a candidate and compares for equality.
 */
#include "xnet/proxy/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qb::xnet::proxy {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void clearHostBits(IpAddr& ip, int prefix_bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = prefix_bits - i * 8;
    if (keep >= 8) {
      continue;
    }
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool IpAddr::IsV4() const { return std::memcmp(bytes.data(), kV4MappedPrefix.data(), 12) == 0; }

bool IpAddr::IsLoopback() const {
  if (IsV4()) {
    return bytes[12] == 127;
  }
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return bytes[15] == 1;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IpAddr ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(ip.bytes.data(), kV4MappedPrefix.data(), 12);
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IpNet::Contains(const IpAddr& ip) const {
  IpAddr masked = ip;
  clearHostBits(masked, prefix_bits);
  return masked == base;
}

std::optional<IpNet> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view addr = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  auto ip = ParseIp(addr);
  // Three digits at most keep the sum below within 999, so it cannot overflow before the range
  // check.
  if (!ip || prefix.empty() || prefix.size() > 3) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    bits = bits * 10 + (c - '0');
  }
  // The family is the one the text was written in: "::ffff:10.0.0.0/8" is an IPv6 block.
  bool written_v4 = addr.find(':') == std::string_view::npos;
  if (bits > (written_v4 ? 32 : 128)) {
    return std::nullopt;
  }
  IpNet net{*ip, written_v4 ? bits + 96 : bits};
  clearHostBits(net.base, net.prefix_bits);
  return net;
}

}  // namespace qb::xnet::proxy
