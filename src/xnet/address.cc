/*
 * Splitting cuts at the last colon, then rejects text that makes the cut ambiguous; the numeric
 * form builds on the text split and passes its error on unchanged. Joining accepts an empty host
 * just as splitting does, so ":80" survives the round trip.
 */
#include "xnet/address.h"

#include <charconv>
#include <utility>

namespace qb::xnet {

Result<HostPortText> SplitHostPortText(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so they adjoin; in "[::1]"
    // the last colon is at 2, inside the host.
    if (close + 1 != colon) {
      // Either nothing follows "]" or something other than the port's colon does.
      return fail(close + 1 < address.size() && address[close + 1] == ':'
                      ? "too many colons in address"
                      : "missing port in address");
    }
    host = address.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  // The port text needs its own look, since host ends before the colon: "a:80]" is caught only
  // here.
  if (host.find(']') != std::string_view::npos ||
      address.substr(colon).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPortText{std::string(host), std::string(address.substr(colon + 1))};
}

Result<HostPort> SplitHostPort(std::string_view address) {
  Result<HostPortText> split = SplitHostPortText(address);
  if (!split) {
    return Fail(split.error());
  }
  const std::string& port = split->port;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops quietly at a non-digit, so the end pointer is what rejects "80x"; 70000 fits
  // 32 bits and fails the range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return Fail("address " + std::string(address) + ": invalid port");
  }
  return HostPort{std::move(split->host), static_cast<uint16_t>(n)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // Pass host without brackets: "[::1]" also contains colons and would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace qb::xnet
