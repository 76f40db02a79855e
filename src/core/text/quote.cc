/*
 * Builds the quoted text in one pass: each turn decodes a code point at the front of the view,
 * drops its bytes from the view, and appends either those bytes or an escape. The order of the
 * tests matters, since the quote and the backslash are printable and must be caught before the
 * IsPrint copy.
 */
#include "core/text/quote.h"

#include <cstdint>

#include "core/text/utf8.h"

namespace qb::core::text {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first, padded with zeros: 0x1b with 2 digits shifts by 4, then 0, and gives
  // "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A genuine U+FFFD in the input has the same rune but width 3, so it passes on and is copied.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qb::core::text
