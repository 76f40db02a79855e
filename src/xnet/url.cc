#include "xnet/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "core/text/numeric_host.h"
#include "core/text/url_password.h"

namespace qb::xnet {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes %XX escapes; on a broken one returns the bad escape for the message.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// DNS names are at most 253 bytes (RFC 1035 2.3.4, without the final dot); a longer host can
// never be reached, and one of 64 KiB no longer fits an HTTP header field.
constexpr size_t kMaxHostBytes = 253;

std::string escapedByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// A bracketed IPv6 literal, brackets removed, with an optional zone (RFC 6874: "%25" and the
// zone, escapes allowed). The zone is decoded, and it then reaches the request line of a
// CONNECT, the TLS layer and log lines: it must hold only the characters RFC 6874 allows a zone
// once decoded, or a line break in it would end the line and start a header of its own.
Result<std::string> checkIpv6Literal(std::string_view literal) {
  std::string_view address = literal.substr(0, literal.find('%'));
  in6_addr unused{};
  if (address.size() >= INET6_ADDRSTRLEN ||
      inet_pton(AF_INET6, std::string(address).c_str(), &unused) != 1) {
    return Fail("invalid IPv6 address \"" + std::string(address) + "\" in host");
  }
  if (address.size() == literal.size()) {
    return std::string(address);
  }
  std::string_view zone_text = literal.substr(address.size());
  if (zone_text.substr(0, 3) != "%25") {
    return Fail("invalid IPv6 zone: a zone follows \"%25\"");
  }
  auto zone = percentDecode(zone_text.substr(3));
  if (!zone) {
    return Fail(zone.error());
  }
  if (zone->empty()) {
    return Fail("empty IPv6 zone");
  }
  for (char c : *zone) {
    auto u = static_cast<unsigned char>(c);
    if (!isUnreserved(u)) {
      return Fail("invalid character \"" + escapedByte(u) + "\" in IPv6 zone");
    }
  }
  if (address.size() + 1 + zone->size() > kMaxHostBytes) {
    return Fail("host longer than 253 bytes");
  }
  return std::string(address) + "%" + *zone;
}

// The host and port of an authority. Names keep the characters RFC 3986 allows in a reg-name
// (escapes excluded: no host name needs one); a bracketed IPv6 literal may carry a zone, written
// "%25" and decoded here.
Result<std::string> checkHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Fail("missing ']' in host");
    }
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !allDigits(after.substr(1)))) {
      return Fail("invalid port \"" + std::string(after) + "\" after host");
    }
    std::string_view literal = hostport.substr(1, close - 1);
    for (char c : literal) {
      auto u = static_cast<unsigned char>(c);
      if (!(isUnreserved(u) || c == ':' || c == '%')) {
        return Fail("invalid character \"" + std::string(1, c) + "\" in host name");
      }
    }
    auto checked = checkIpv6Literal(literal);
    if (!checked) {
      return Fail(checked.error());
    }
    return "[" + *checked + "]" + std::string(after);
  }
  std::string_view name = hostport;
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon);
    if (!allDigits(port.substr(1))) {
      return Fail("invalid port \"" + std::string(port) + "\" after host");
    }
    name = hostport.substr(0, colon);
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (!(isUnreserved(u) || isSubDelim(u))) {
      return Fail("invalid character \"" + std::string(1, c) + "\" in host name");
    }
  }
  if (name.size() - (name.ends_with('.') ? 1 : 0) > kMaxHostBytes) {
    return Fail("host longer than 253 bytes");
  }
  if (core::text::IsAmbiguousNumericHost(name)) {
    return Fail("invalid host \"" + std::string(name) +
                "\": " + std::string(core::text::kNumericHostRule));
  }
  return std::string(hostport);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(isUnreserved(u) || isSubDelim(u) || c == ':' || c == '%' || c == '@')) {
      return false;
    }
  }
  return true;
}

// The length of the scheme that begins text, or 0 when text does not begin with one.
size_t schemeLength(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > text.find_first_of("/?#")) {
    return 0;
  }
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) != 0 ||
              (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      return 0;
    }
  }
  return colon;
}

// Path and query go on the request line as written, so they must hold only what RFC 3986 allows
// there: anything else (a blank, a line break, a raw byte above 0x7f) would change the request.
Result<void> checkRequestPart(std::string_view part, std::string_view extra, const char* what) {
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= part.size() || hexValue(part[i + 1]) < 0 || hexValue(part[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(part.substr(i, 3)) + "\"");
      }
      i += 2;
      continue;
    }
    if (!(isUnreserved(u) || isSubDelim(u) || c == ':' || c == '@' ||
          extra.find(c) != std::string_view::npos)) {
      return Fail("invalid character \"" + std::string(1, c) + "\" in " + what);
    }
  }
  return {};
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::string UrlParts::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

std::string UrlParts::Port() const {
  size_t from = 0;
  if (!host.empty() && host.front() == '[') {
    from = host.find(']');
    if (from == std::string::npos) {
      return "";
    }
  }
  size_t colon = host.find(':', from);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

namespace {

// Whether the text's last "@" lies past the end of the authority as RFC 3986 reads it: the
// operator then meant a password holding "/", "?" or "#", and what the reader took for a port,
// a path or a fragment is part of that password. No reason given for such a URL may quote it.
bool userinfoPastAuthority(std::string_view text) {
  size_t scheme_length = schemeLength(text);
  if (scheme_length == 0 || text.substr(scheme_length + 1, 2) != "//") {
    return false;
  }
  size_t end = text.find_first_of("/?#", scheme_length + 3);
  size_t at = text.rfind('@');
  return end != std::string_view::npos && at != std::string_view::npos && at > end;
}

Result<UrlParts> splitUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail("invalid control character in URL");
    }
  }
  size_t scheme_length = schemeLength(text);
  if (scheme_length == 0) {
    return Fail("missing protocol scheme");
  }
  UrlParts url;
  url.scheme = lowered(text.substr(0, scheme_length));

  std::string_view rest = text.substr(scheme_length + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) != "//") {
    // An opaque form such as "socks:host:1080" names no host.
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  url.has_authority = true;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    url.path = std::string(rest.substr(slash));
  }

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
      return Fail("invalid userinfo");
    }
    // A broken escape is not quoted: it would show a piece of the password.
    size_t sep = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, sep));
    if (!user) {
      return Fail("invalid URL escape in userinfo");
    }
    url.has_user = true;
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(sep + 1));
      if (!password) {
        return Fail("invalid URL escape in userinfo");
      }
      url.password = std::move(*password);
    }
    authority.remove_prefix(at + 1);
  }
  auto host = checkHost(authority);
  if (!host) {
    return Fail(host.error());
  }
  url.host = std::move(*host);
  return url;
}

}  // namespace

Result<UrlParts> SplitUrl(std::string_view text) {
  Result<UrlParts> parts = splitUrl(text);
  if (!parts && userinfoPastAuthority(text)) {
    return Fail(std::string(kUserinfoPastAuthority));
  }
  return parts;
}

std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (isUnreserved(u) || isSubDelim(u)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string WithoutUserinfo(std::string_view url) {
  std::optional<core::text::UserinfoSpan> span = core::text::FindUrlUserinfo(url);
  if (!span) {
    return std::string(url);
  }
  return std::string(url.substr(0, span->begin)) + std::string(url.substr(span->at + 1));
}

namespace {

Result<HttpUrl> parseHttpUrl(std::string_view text) {
  auto parts = SplitUrl(text);
  if (!parts) {
    return Fail(parts.error().Prefixed("invalid URL: "));
  }
  HttpUrl t;
  if (parts->scheme == "https") {
    t.https = true;
  } else if (parts->scheme != "http") {
    return Fail("unsupported protocol scheme \"" + parts->scheme + "\"");
  }
  t.host = parts->Hostname();
  if (t.host.empty()) {
    return Fail("no host in request URL");
  }
  if (auto ok = checkRequestPart(parts->path, "/", "path"); !ok) {
    return Fail(ok.error().Prefixed("invalid URL: "));
  }
  if (parts->query) {
    if (auto ok = checkRequestPart(*parts->query, "/?", "query"); !ok) {
      return Fail(ok.error().Prefixed("invalid URL: "));
    }
  }
  uint16_t default_port = t.https ? 443 : 80;
  t.port = default_port;
  // An empty port ("host:") means the scheme's default, as RFC 3986 6.2.3 reads it.
  if (std::string port = parts->Port(); !port.empty()) {
    unsigned long number = port.size() <= 5 ? std::stoul(port) : 0;  // digits only, checked
    if (number == 0 || number > 65535) {
      return Fail("invalid port \"" + port + "\" in URL");
    }
    t.port = static_cast<uint16_t>(number);
  }
  std::string bracketed = t.host;
  if (t.host.find(':') != std::string::npos) {
    // RFC 6874: a zone names an interface of this host and means nothing to the server.
    bracketed = "[" + t.host.substr(0, t.host.find('%')) + "]";
  }
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
  t.request_target = parts->path.empty() ? "/" : parts->path;
  if (parts->query) {
    t.request_target += "?" + *parts->query;
  }
  std::string host_as_written = parts->host;
  if (host_as_written.ends_with(':')) {
    host_as_written.pop_back();
  }
  // The reader decoded the escapes of a bracketed literal (a zone's "%25"); they are escaped
  // again so that display stays a URL that reads back as the same host: the SSM client sends
  // its requests to the display of its endpoint.
  if (host_as_written.starts_with('[')) {
    const size_t close = host_as_written.rfind(']');
    std::string literal;
    for (char c : host_as_written.substr(1, close - 1)) {
      auto u = static_cast<unsigned char>(c);
      if (isUnreserved(u) || c == ':') {
        literal.push_back(c);
      } else {
        literal += escapedByte(u);
      }
    }
    host_as_written = "[" + literal + host_as_written.substr(close);
  }
  t.display = parts->scheme + "://" + host_as_written + parts->path;
  if (parts->query) {
    t.display += "?" + *parts->query;
  }
  return t;
}

}  // namespace

Result<HttpUrl> ParseHttpUrl(std::string_view text) {
  Result<HttpUrl> url = parseHttpUrl(text);
  if (!url && userinfoPastAuthority(text)) {
    return Fail("invalid URL: " + std::string(kUserinfoPastAuthority));
  }
  return url;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  namespace urls = boost::urls;
  auto b = SplitUrl(base);
  if (!b) {
    return Fail(b.error().Prefixed("invalid URL: "));
  }
  // Scheme and authority come from our own reader, of whichever URL supplies them; Boost only
  // merges paths and removes dot segments, behind a placeholder authority, so that it never reads
  // a host itself.
  std::string scheme = b->scheme;
  std::string authority = b->host;
  std::string placeholder_base = "x://h" + b->path + (b->query ? "?" + *b->query : "");
  std::string placeholder_ref;
  std::string_view rest = ref;
  if (schemeLength(ref) != 0 || ref.substr(0, 2) == "//") {
    auto r = SplitUrl(schemeLength(ref) != 0 ? std::string(ref) : scheme + ":" + std::string(ref));
    if (!r) {
      return Fail(r.error().Prefixed("invalid URL: "));
    }
    if (!r->has_authority) {
      return Fail("invalid URL: no host in " + std::string(ref));
    }
    scheme = r->scheme;
    authority = r->host;
    placeholder_ref = "//h" + r->path + (r->query ? "?" + *r->query : "") +
                      (r->fragment ? "#" + *r->fragment : "");
    rest = placeholder_ref;
  } else if (!b->has_authority) {
    // Nothing to resolve against: the base's path would be read as a host.
    return Fail("invalid URL: no host in " + WithoutUserinfo(base));
  }
  auto pb = urls::parse_uri(placeholder_base);
  if (!pb) {
    return Fail("invalid URL: " + pb.error().message());
  }
  auto pr = urls::parse_uri_reference(rest);
  if (!pr) {
    return Fail("invalid URL: " + pr.error().message());
  }
  urls::url out;
  if (auto rc = urls::resolve(*pb, *pr, out); !rc) {
    return Fail("invalid URL: " + rc.error().message());
  }
  std::string resolved(out.buffer());
  return scheme + "://" + authority + resolved.substr(std::string_view("x://h").size());
}

}  // namespace qb::xnet
