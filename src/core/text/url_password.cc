#include "core/text/url_password.h"

namespace qb::core::text {

std::string ReplaceUrlPassword(std::string_view text, std::string_view replacement) {
  size_t separator = text.find("://");
  size_t start = separator != std::string_view::npos && text.find_first_of("/?#") == separator + 1
                     ? separator + 3
                     : 0;
  std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(text);
  }
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(text);
  }
  std::string out(text.substr(0, start + colon + 1));
  out += replacement;
  out += text.substr(start + at);
  return out;
}

}  // namespace qb::core::text
