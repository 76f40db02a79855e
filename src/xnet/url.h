#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::xnet {

// An absolute URL split into its components by the one reader every URL the agent takes goes
// through: the API address, proxy addresses, endpoint overrides and redirect targets.
//
// The host always runs to the end of the authority. General-purpose parsers have been seen to
// stop at a dotted quad that merely begins a name ("10.0.0.1.example.com"), which sends the
// request, and its credentials, to the wrong host. The user information runs to the last "@" of
// the authority, because operators put unescaped "@" in proxy passwords. Path, query and fragment
// are kept as written; readers that send them check them (ParseHttpUrl).
struct UrlParts {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_user = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded; absent when no ":" followed the user
  // The authority's host and port as written ("h", "h:1080", "[::1]:1080", "h:"), brackets kept,
  // an IPv6 zone ("%25eth0") decoded.
  std::string host;
  std::string path;                     // as written
  std::optional<std::string> query;     // as written, without the "?"
  std::optional<std::string> fragment;  // as written, without the "#"

  // host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host's last ":" (outside brackets); empty when none.
  std::string Port() const;
};

// Reads an absolute URL: scheme ":" ["//" authority] [path] ["?" query] ["#" fragment]. Errors
// are the bare reason ("missing protocol scheme", "invalid port \":x\" after host"); callers
// put the URL, without its password, in front.
//
// When the text's last "@" lies past the authority ("http://u:a/b@h"), the operator meant a
// password holding "/", "?" or "#". A failure then reads kUserinfoPastAuthority and quotes
// nothing, since any port, character or escape it could quote may be part of that password. Such
// a URL may still read without failure, as a host with a path: readers that take no path refuse
// it themselves.
Result<UrlParts> SplitUrl(std::string_view text);

inline constexpr std::string_view kUserinfoPastAuthority =
    R"(userinfo holding an unescaped "/", "?" or "#" (write them as %2F, %3F and %23))";

// User information escaped for writing back into a URL.
std::string EscapeUserinfo(std::string_view s);

// The parts of an http or https URL that a request needs.
struct HttpUrl {
  bool https = false;
  std::string host;            // without brackets, percent-decoded
  uint16_t port = 0;           // the scheme's default when the URL gives none
  std::string host_header;     // Host value: the port only when it is not the default
  std::string request_target;  // encoded path (at least "/") and query, as on the request line
  std::string display;         // the URL without user information or fragment, for messages
};

// The URL with any user information (a password) removed, up to its last "@" whatever lies
// before it (core::text::FindUrlUserinfo); for URLs that may not parse.
std::string WithoutUserinfo(std::string_view url);

// Parses an absolute http or https URL. Other schemes fail with "unsupported protocol scheme".
Result<HttpUrl> ParseHttpUrl(std::string_view text);

// A reference (a Location header) resolved against an absolute URL (RFC 3986 5.2), user
// information dropped, for messages.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

}  // namespace qb::xnet
