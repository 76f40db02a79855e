#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qb::xnet {

// The parts of an http or https URL that a request needs.
struct HttpUrl {
  bool https = false;
  std::string host;            // without brackets, percent-decoded
  uint16_t port = 0;           // the scheme's default when the URL gives none
  std::string host_header;     // Host value: the port only when it is not the default
  std::string request_target;  // encoded path (at least "/") and query, as on the request line
  std::string display;         // the URL without user information or fragment, for messages
};

// The URL with any user information (a password) removed; for URLs that may not parse.
std::string WithoutUserinfo(std::string_view url);

// Parses an absolute http or https URL. Other schemes fail with "unsupported protocol scheme".
Result<HttpUrl> ParseHttpUrl(std::string_view text);

// A reference (a Location header) resolved against an absolute URL (RFC 3986 5.2), user
// information dropped, for messages.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace qb::xnet
