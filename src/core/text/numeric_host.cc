/*
 * Flags hosts whose last label looks like a number while the whole is not a strict dotted quad.
 * Only the last label decides whether the quad test matters, so "1.example" is not flagged.
 */
#include "core/text/numeric_host.h"

namespace qb::core::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) {
      return false;
    }
  }
  return true;
}

bool isNumber(std::string_view label) {
  if (!label.empty() && allOf(label, isDigit)) {
    return true;
  }
  // A bare "0x" counts as a number too, because allOf is true for an empty rest.
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
         allOf(label.substr(2), isHexDigit);
}

// One part of a dotted quad as inet_pton reads it.
bool isQuadPart(std::string_view part) {
  // The limit of three digits also keeps value at 999 or less, so it cannot overflow.
  if (part.empty() || part.size() > 3 || !allOf(part, isDigit) ||
      (part.size() > 1 && part[0] == '0')) {
    return false;
  }
  int value = 0;
  for (char c : part) {
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

bool isDottedQuad(std::string_view host) {
  int parts = 0;
  for (;;) {
    size_t dot = host.find('.');
    if (++parts > 4 || !isQuadPart(host.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return parts == 4;
    }
    host.remove_prefix(dot + 1);
  }
}

}  // namespace

bool IsAmbiguousNumericHost(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return isNumber(last) && !isDottedQuad(host);
}

}  // namespace qb::core::text
