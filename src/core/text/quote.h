#pragma once

#include <string>
#include <string_view>

namespace qb::core::text {

// The double-quoted form of s that messages and listings show for a text (the %q of their
// formats): backslash escapes for the double quote, the backslash and \a \b \f \n \r \t \v;
// \x%02x for other ASCII controls, DEL and each byte that is not well-formed UTF-8; \u%04x or
// \U%08x for code points that IsPrint rejects; everything else unchanged, in any script.
std::string Quote(std::string_view s);

}  // namespace qb::core::text
