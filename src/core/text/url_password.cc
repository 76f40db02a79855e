/*
 * Locates credentials by plain searches and rebuilds the text around them, keeping the "@".
 */
#include "core/text/url_password.h"

namespace qb::core::text {

std::optional<UserinfoSpan> FindUrlUserinfo(std::string_view text) {
  size_t separator = text.find("://");
  size_t begin = separator != std::string_view::npos && text.find_first_of("/?#") == separator + 1
                     ? separator + 3
                     : 0;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < begin) {
    return std::nullopt;
  }
  return UserinfoSpan{begin, at};
}

std::string HideUrlUserinfo(std::string_view text, std::string_view mark) {
  std::optional<UserinfoSpan> span = FindUrlUserinfo(text);
  if (!span || span->at == span->begin) {
    return std::string(text);
  }
  std::string out(text.substr(0, span->begin));
  out += mark;
  out += text.substr(span->at);
  return out;
}

}  // namespace qb::core::text
