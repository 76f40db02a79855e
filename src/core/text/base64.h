#pragma once

#include <string>
#include <string_view>

namespace qb::core::text {

// Standard Base64: the RFC 4648 alphabet (A-Z a-z 0-9 + /), "=" padding to a multiple of four,
// no line breaks. Both the Basic credentials of a proxy and the profile bytes of an upload are
// read by peers that expect exactly this form.
std::string Base64(std::string_view bytes);

}  // namespace qb::core::text
