#include "xnet/url.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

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
    auto decoded = percentDecode(literal);
    if (!decoded) {
      return Fail(decoded.error());
    }
    return "[" + *decoded + "]" + std::string(after);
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

Result<UrlParts> SplitUrl(std::string_view text) {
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
    size_t sep = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, sep));
    if (!user) {
      return Fail(user.error());
    }
    url.has_user = true;
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(sep + 1));
      if (!password) {
        return Fail(password.error());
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
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  size_t authority = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) {
    return std::string(url);
  }
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

Result<HttpUrl> ParseHttpUrl(std::string_view text) {
  auto parts = SplitUrl(text);
  if (!parts) {
    return Fail("invalid URL: " + parts.error().message());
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
    return Fail("invalid URL: " + ok.error().message());
  }
  if (parts->query) {
    if (auto ok = checkRequestPart(*parts->query, "/?", "query"); !ok) {
      return Fail("invalid URL: " + ok.error().message());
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
    static constexpr char kHex[] = "0123456789ABCDEF";
    const size_t close = host_as_written.rfind(']');
    std::string literal;
    for (char c : host_as_written.substr(1, close - 1)) {
      auto u = static_cast<unsigned char>(c);
      if (isUnreserved(u) || c == ':') {
        literal.push_back(c);
      } else {
        literal += {'%', kHex[u >> 4], kHex[u & 15]};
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

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  namespace urls = boost::urls;
  auto b = SplitUrl(base);
  if (!b) {
    return Fail("invalid URL: " + b.error().message());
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
      return Fail("invalid URL: " + r.error().message());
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
