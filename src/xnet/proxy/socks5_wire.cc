/*
 * Builds the client's SOCKS5 messages as byte strings and decodes the proxy's fixed-size replies,
 * with no state kept between calls. The protocol sets the order: greeting, method reply, the
 * username/password request and reply if that method was chosen, then the CONNECT request and its
 * reply. Socks5ParseDestination yields the host and port that Socks5ConnectRequest encodes.
 * Failures come back as a Result or Status whose text is ready to report.
 */
#include "xnet/proxy/socks5_wire.h"

#include <charconv>

#include "xnet/address.h"
#include "xnet/proxy/address.h"

namespace qb::xnet::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodRefused = 0xff;
constexpr uint8_t kPasswordVersion = 1;  // RFC 1929's sub-negotiation version
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrName = 3;
constexpr uint8_t kAddrIPv6 = 4;
constexpr size_t kMaxField = 255;  // one length byte

// An empty text means success: Socks5DecodeConnectReply tests for it, so every failure code,
// unknown ones included, must map to some text.
std::string_view replyReason(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

void appendBytes(std::string& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(static_cast<char>(b));
  }
}

std::string proxyAt(std::string_view addr) { return "proxy: SOCKS5 proxy at " + std::string(addr); }

}  // namespace

Result<Socks5Destination> Socks5ParseDestination(std::string_view address) {
  Result<HostPortText> split = SplitHostPortText(address);
  if (!split) {
    return Fail(split.error());
  }
  const std::string& text = split->port;
  std::string_view digits = text;
  // from_chars takes a leading minus but not a plus, so the plus is stripped here; text keeps it
  // for the messages.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The empty test comes first because text.front() needs a character. The end test refuses "80x",
  // and the last one refuses "+-5", which would otherwise parse as -5. A number too big for
  // int64_t fails here too, through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    return Fail("proxy: failed to parse port number: " + text);
  }
  // Checked while still 64 bits wide: 65536 cast to uint16_t would become port 0.
  if (n < 1 || n > 65535) {
    return Fail("proxy: port number out of range: " + text);
  }
  return Socks5Destination{std::move(split->host), static_cast<uint16_t>(n)};
}

bool Socks5CanOfferPassword(const ProxyAuth& auth) {
  // An empty password passes, since its length byte can be 0.
  return !auth.User.empty() && auth.User.size() <= kMaxField && auth.Password.size() <= kMaxField;
}

// The second byte counts the methods that follow and must change with the list: 5, 2, 0, 2 with
// the password method, 5, 1, 0 without.
std::string Socks5Greeting(bool offer_password) {
  std::string out;
  if (offer_password) {
    appendBytes(out, {kVersion, 2, kSocks5MethodNone, kSocks5MethodPassword});
  } else {
    appendBytes(out, {kVersion, 1, kSocks5MethodNone});
  }
  return out;
}

Result<uint8_t> Socks5DecodeMethodReply(std::span<const char, 2> reply, std::string_view addr) {
  auto version = static_cast<uint8_t>(reply[0]);
  auto method = static_cast<uint8_t>(reply[1]);
  if (version != kVersion) {
    return Fail(proxyAt(addr) + " has unexpected version " + std::to_string(version));
  }
  if (method == kMethodRefused) {
    return Fail(proxyAt(addr) + " requires authentication");
  }
  return method;
}

Result<std::string> Socks5AuthRequest(const ProxyAuth& auth, std::string_view addr) {
  if (auth.User.size() > kMaxField || auth.Password.size() > kMaxField) {
    return Fail("proxy: username or password longer than 255 bytes for SOCKS5 proxy at " +
                std::string(addr));
  }
  // User "bob" with password "pw" gives 1, 3, "bob", 2, "pw".
  std::string out;
  appendBytes(out, {kPasswordVersion, static_cast<uint8_t>(auth.User.size())});
  out += auth.User;
  appendBytes(out, {static_cast<uint8_t>(auth.Password.size())});
  out += auth.Password;
  return out;
}

Status Socks5DecodeAuthReply(std::span<const char, 2> reply, std::string_view addr) {
  if (reply[1] != 0) {
    return Fail(proxyAt(addr) + " rejected username/password");
  }
  return Ok();
}

Result<std::string> Socks5ConnectRequest(const Socks5Destination& destination) {
  std::string out;
  appendBytes(out, {kVersion, kCommandConnect, 0});
  if (std::optional<IpAddr> ip = ParseIp(destination.host)) {
    if (ip->IsV4()) {
      appendBytes(out, {kAddrIPv4});
      // An IPv4 address sits in the last four of the 16 bytes, so only those are sent.
      out.append(ip->bytes.begin() + 12, ip->bytes.end());
    } else {
      appendBytes(out, {kAddrIPv6});
      out.append(ip->bytes.begin(), ip->bytes.end());
    }
  } else {
    const std::string& name = destination.host;
    if (name.size() > kMaxField) {
      return Fail("proxy: destination hostname too long: " + name);
    }
    appendBytes(out, {kAddrName, static_cast<uint8_t>(name.size())});
    out += name;
  }
  // Port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  appendBytes(out, {static_cast<uint8_t>(destination.port >> 8),
                    static_cast<uint8_t>(destination.port & 0xff)});
  return out;
}

Result<Socks5BoundAddress> Socks5DecodeConnectReply(std::span<const char, 4> reply,
                                                    std::string_view addr) {
  // The code is judged before the address type, so a refusal is reported with its reason whatever
  // type byte comes with it.
  std::string_view reason = replyReason(static_cast<uint8_t>(reply[1]));
  if (!reason.empty()) {
    return Fail(proxyAt(addr) + " failed to connect: " + std::string(reason));
  }
  auto type = static_cast<uint8_t>(reply[3]);
  switch (type) {
    case kAddrIPv4:
      return Socks5BoundAddress{4, false};
    case kAddrIPv6:
      return Socks5BoundAddress{16, false};
    case kAddrName:
      return Socks5BoundAddress{0, true};
    default:
      return Fail("proxy: got unknown address type " + std::to_string(type) +
                  " from SOCKS5 proxy at " + std::string(addr));
  }
}

}  // namespace qb::xnet::proxy
