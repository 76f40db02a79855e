/*
 * Picks elements out of XML or HTML by plain string search, without a parser. A tag is found only
 * in its bare form: one with attributes does not match.
 */
#include "aws/xml.h"

#include <utility>

namespace qb::aws::xml {

std::string Unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (s.substr(i, entity.size()) == entity) {
          out += c;
          // The loop's own ++i takes the last step. Replaced text is not scanned again: "&amp;lt;"
          // becomes "&lt;", not "<". Other entities, such as "&#39;", are copied unchanged.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> RawElement(std::string_view body, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t b = body.find(open);
  if (b == std::string_view::npos) {
    return std::nullopt;
  }
  b += open.size();
  // The first closing tag ends the element, even when one of the same name is nested inside. An
  // empty element gives "", not nullopt.
  size_t e = body.find(close, b);
  if (e == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(body.substr(b, e - b));
}

std::optional<std::string> Element(std::string_view body, std::string_view tag) {
  std::optional<std::string> raw = RawElement(body, tag);
  if (!raw) {
    return std::nullopt;
  }
  return Unescape(*raw);
}

std::string PlainText(std::string_view s) {
  std::string out;
  bool in_tag = false;
  bool blank = false;
  for (char c : s) {
    if (c == '<') {
      in_tag = true;
      blank = true;
      continue;
    }
    if (in_tag) {
      in_tag = c != '>';
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    // A space is written only before a later character, so runs shrink to one and the ends stay
    // bare: "<p>Bad <b>key</b></p>" gives "Bad key".
    if (blank && !out.empty()) {
      out += ' ';
    }
    blank = false;
    out += c;
  }
  // Unescaped last, so that an escaped "&lt;b&gt;" survives as text instead of being dropped as a
  // tag.
  return Unescape(out);
}

}  // namespace qb::aws::xml
