#pragma once

#include <cstdint>
#include <string_view>

namespace qb::core::ident {

// A stable 64-bit identifier for a text: the first 8 bytes of the MD5 digest of its bytes, read
// big-endian. The same text gives the same number on every host and in every version, which is
// what lets it salt schedules. Any thread. Raises Panic only if the crypto library lacks MD5.
uint64_t IDFromString(std::string_view text);

}  // namespace qb::core::ident
