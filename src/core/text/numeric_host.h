#pragma once

#include <string_view>

namespace qb::core::text {

// Whether host ends in a number (its last label, one trailing "." aside, is decimal digits or
// "0x" and hexadecimal digits) without being a plain dotted quad of four decimal numbers from 0
// to 255 without leading zeros. C libraries read such hosts as IPv4 addresses in forms of their
// own: "0177.0.0.1" is 127.0.0.1 to one reader (octal) and 177.0.0.1 to another, "127.1" and
// "2130706433" are 127.0.0.1 to some and names to others. A host whose meaning depends on the
// reader is refused wherever it is read, so that the agent never connects to another host than
// the one the operator had in mind. No top-level domain is all digits, so no name is lost.
bool IsAmbiguousNumericHost(std::string_view host);

// Why such a host is refused, for the error that names it.
inline constexpr std::string_view kNumericHostRule =
    "an IPv4 address is written as four decimal numbers from 0 to 255, without leading zeros";

}  // namespace qb::core::text
