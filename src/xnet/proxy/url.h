#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "xnet/url.h"

namespace qb::xnet::proxy {

// A proxy URL as the operator wrote it in proxy-uri or an environment variable, read by the
// agent's one URL reader. Only the scheme, the user information and the host matter to a proxy;
// path, query and fragment are read past. FromURL appends ":1080" to host when the port is
// missing.
struct Url : UrlParts {
  // The URL for messages and reports, with the password replaced by kRedactedPassword.
  std::string Redacted() const;
};

inline constexpr std::string_view kRedactedPassword = "secret";

// Reads an absolute URL: scheme ":" ["//" authority] [path] ["?" query] ["#" fragment]. Errors
// read `parse "<url>": <reason>`, with any password in the quoted URL redacted, so that the
// message can be logged.
Result<Url> ParseUrl(std::string_view text);

// The text with the password of its user information replaced by kRedactedPassword, for text
// that may not even parse as a URL. Text without a password comes back unchanged.
std::string RedactUrlText(std::string_view text);

}  // namespace qb::xnet::proxy
