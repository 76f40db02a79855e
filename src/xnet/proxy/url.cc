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
  return core::text::ReplaceUrlPassword(text, kRedactedPassword);
}

Result<Url> ParseUrl(std::string_view text) {
  Result<UrlParts> parts = SplitUrl(text);
  if (!parts) {
    return Fail("parse \"" + RedactUrlText(text) + "\": " + parts.error().message());
  }
  Url url;
  static_cast<UrlParts&>(url) = std::move(*parts);
  return url;
}

}  // namespace qb::xnet::proxy
