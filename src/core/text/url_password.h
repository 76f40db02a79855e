#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::core::text {

// Where a URL-shaped text may hold credentials: [begin, at), at being the index of its last
// "@". The span starts after "scheme://", or at the start of a value written without a scheme
// ("u:pw@proxy:3128"). It runs to the last "@" of the whole text, not to the end of the
// authority as RFC 3986 reads it: operators write "/", "?", "#" and "@" in passwords unescaped,
// and such a password would otherwise be shown as a port, a path or a fragment. A "@" in a path
// or query hides more than it needs to, never less. Absent when the text has no "@" there.
struct UserinfoSpan {
  size_t begin = 0;
  size_t at = 0;
};
std::optional<UserinfoSpan> FindUrlUserinfo(std::string_view text);

// text with everything in its user information span replaced by mark, for listings, reports and
// messages. It works on text that may not parse as a URL. Text without a "@" after its
// scheme comes back unchanged.
std::string HideUrlUserinfo(std::string_view text, std::string_view mark);

}  // namespace qb::core::text
