#include "xnet/proxy/url.h"

#include <cctype>

namespace qb::xnet::proxy {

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

std::string escapeUserinfo(std::string_view s) {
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

}  // namespace

std::string Url::Hostname() const {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host.substr(0, host.rfind(':'));
}

std::string Url::Port() const {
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

std::string Url::Redacted() const {
  std::string out = scheme + "://";
  if (has_user) {
    out += escapeUserinfo(user);
    if (password) {
      out += ":";
      out += kRedactedPassword;
    }
    out += "@";
  }
  return out + host;
}

std::string RedactUrlText(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) {
    return std::string(text);
  }
  std::string out(text.substr(0, start + colon + 1));
  out += kRedactedPassword;
  out += text.substr(start + at);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& reason) {
    return Fail("parse \"" + RedactUrlText(text) + "\": " + reason);
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  size_t colon = text.find(':');
  size_t delimiter = text.find_first_of("/?#");
  if (colon == std::string_view::npos || colon == 0 || colon > delimiter) {
    return fail("missing protocol scheme");
  }
  Url url;
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) != 0 ||
              (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      return fail("missing protocol scheme");
    }
    url.scheme.push_back(static_cast<char>(std::tolower(c)));
  }

  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  if (rest.substr(0, 2) != "//") {
    // An opaque form such as "socks:host:1080" names no host.
    return url;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
      return fail("invalid userinfo");
    }
    size_t sep = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, sep));
    if (!user) {
      return fail(user.error().message());
    }
    url.has_user = true;
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = percentDecode(userinfo.substr(sep + 1));
      if (!password) {
        return fail(password.error().message());
      }
      url.password = std::move(*password);
    }
    authority.remove_prefix(at + 1);
  }
  auto host = checkHost(authority);
  if (!host) {
    return fail(host.error().message());
  }
  url.host = std::move(*host);
  return url;
}

}  // namespace qb::xnet::proxy
