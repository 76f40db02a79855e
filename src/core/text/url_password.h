#pragma once

#include <string>
#include <string_view>

namespace qb::core::text {

// text with the password of its user information replaced by replacement, for listings, reports
// and messages. It works on text that may not parse as a URL, and on a value written without a
// scheme ("u:pw@proxy:3128"): the authority starts after "scheme://" when there is one, else at
// the start, and the user information runs to its last "@", as passwords may hold "@".
// Text without a password comes back unchanged.
std::string ReplaceUrlPassword(std::string_view text, std::string_view replacement);

}  // namespace qb::core::text
