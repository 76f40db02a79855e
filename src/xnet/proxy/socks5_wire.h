#pragma once

// The bytes of the SOCKS5 client exchange (RFC 1928, with RFC 1929's username/password method),
// kept apart from the I/O so that each message can be checked against a table without a proxy.
// Decoders take the proxy's host and port (addr) only to name it in their messages, which read
// exactly as the dialer reports them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/http_proxy.h"

namespace qb::xnet::proxy {

inline constexpr uint8_t kSocks5MethodNone = 0;
inline constexpr uint8_t kSocks5MethodPassword = 2;

// The destination of a CONNECT, checked before a byte is sent to the proxy.
struct Socks5Destination {
  std::string host;  // no brackets
  uint16_t port = 0;
};

// "host:port" with a decimal port from 1 to 65535 (sign allowed). Fails with the split's error,
// "proxy: failed to parse port number: <port>" or "proxy: port number out of range: <port>".
Result<Socks5Destination> Socks5ParseDestination(std::string_view address);

// Whether the username/password method may be offered: only credentials that RFC 1929's one
// length byte per field can carry, and only with a user name.
bool Socks5CanOfferPassword(const ProxyAuth& auth);

// The greeting: no authentication, and the username/password method when offer_password.
std::string Socks5Greeting(bool offer_password);

// The proxy's two-byte choice of method. Fails on another version or when no offered method
// was acceptable (0xff); any other method comes back as chosen, for the caller to act on.
Result<uint8_t> Socks5DecodeMethodReply(std::span<const char, 2> reply, std::string_view addr);

// RFC 1929's request. Fails when a field does not fit its length byte: a wrapped length would
// put the password's bytes where the proxy reads the next field.
Result<std::string> Socks5AuthRequest(const ProxyAuth& auth, std::string_view addr);

// RFC 1929's two-byte reply: any status but 0 is a refusal. The version byte is not checked.
Status Socks5DecodeAuthReply(std::span<const char, 2> reply, std::string_view addr);

// The CONNECT request: an IPv4 (IPv4-mapped included) or IPv6 address as such, anything else as
// a name for the proxy to resolve, then the port high byte first. Fails for a name over 255
// bytes.
Result<std::string> Socks5ConnectRequest(const Socks5Destination& destination);

// How much of the proxy's bound address follows the first four bytes of its CONNECT reply,
// before the two port bytes.
struct Socks5BoundAddress {
  size_t bytes = 0;          // an IPv4 or IPv6 address
  bool length_byte = false;  // a name: one more byte gives its length
};

// The first four bytes of the CONNECT reply: the reply code (a failure names the reason) and
// the address type. The version byte is not checked.
Result<Socks5BoundAddress> Socks5DecodeConnectReply(std::span<const char, 4> reply,
                                                    std::string_view addr);

}  // namespace qb::xnet::proxy
