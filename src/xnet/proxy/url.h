#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qb::xnet::proxy {

// A proxy URL as the operator wrote it in proxy-uri or an environment variable. Only the scheme,
// the user information and the host matter to a proxy; path, query and fragment are read past.
//
// The reader is our own rather than a strict RFC 3986 parser because operators put unescaped
// "@" in passwords: the user information runs to the last "@" of the authority.
struct Url {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded; absent when no ":" followed the user
  // The authority's host and port as written ("h", "h:1080", "[::1]:1080", "h:"), brackets kept;
  // FromURL appends ":1080" here when the port is missing.
  std::string host;

  // host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host's last ":" (outside brackets); empty when none.
  std::string Port() const;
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
