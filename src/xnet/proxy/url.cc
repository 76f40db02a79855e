#include "xnet/proxy/url.h"

#include "core/text/url_password.h"

namespace qb::xnet::proxy {

std::string Url::Redacted() const {
  std::string out = scheme + "://";
  if (has_user) {
    out += EscapeUserinfo(user);
    if (password) {
      out += ":";
      out += kRedactedPassword;
    }
    out += "@";
  }
  return out + host;
}

std::string RedactUrlText(std::string_view text) {
  return core::text::HideUrlUserinfo(text, kRedactedPassword);
}

Result<Url> ParseUrl(std::string_view text) {
  Result<UrlParts> parts = SplitUrl(text);
  if (!parts) {
    return Fail(parts.error().Prefixed("parse \"" + RedactUrlText(text) + "\": "));
  }
  // A proxy takes no path, query or fragment, so a "@" there can only end a password that
  // holds "/", "?" or "#": read as RFC 3986 says, the start of that password would be the host
  // or its port, and the proxy credentials would go there.
  const bool at_past_authority = parts->path.find('@') != std::string::npos ||
                                 parts->query.value_or("").find('@') != std::string::npos ||
                                 parts->fragment.value_or("").find('@') != std::string::npos;
  if (at_past_authority) {
    return Fail("parse \"" + RedactUrlText(text) + "\": " + std::string(kUserinfoPastAuthority));
  }
  Url url;
  static_cast<UrlParts&>(url) = std::move(*parts);
  return url;
}

}  // namespace qb::xnet::proxy
