#include "core/text/utf8.h"

#include <algorithm>
#include <array>

namespace qb::core::text {
namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points at or above U+00A0 that are not shown as themselves. Sorted, not overlapping.
constexpr auto kNotPrintable = std::to_array<Range>({
    {0x00A0, 0x00A0},       // no-break space
    {0x00AD, 0x00AD},       // soft hyphen
    {0x0600, 0x0605},       // Arabic number signs (format)
    {0x061C, 0x061C},       // Arabic letter mark
    {0x06DD, 0x06DD},       // Arabic end of ayah
    {0x070F, 0x070F},       // Syriac abbreviation mark
    {0x08E2, 0x08E2},       // Arabic disputed end of ayah
    {0x1680, 0x1680},       // Ogham space mark
    {0x180E, 0x180E},       // Mongolian vowel separator
    {0x2000, 0x200F},       // typographic spaces, zero-width and direction marks
    {0x2028, 0x202F},       // line and paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},       // medium space, invisible operators, isolates
    {0x3000, 0x3000},       // ideographic space
    {0xD800, 0xF8FF},       // surrogates and the private-use area
    {0xFDD0, 0xFDEF},       // noncharacters
    {0xFEFF, 0xFEFF},       // byte order mark
    {0xFFF0, 0xFFFB},       // unassigned, interlinear annotation
    {0xFFFE, 0xFFFF},       // noncharacters
    {0x110BD, 0x110BD},     // Kaithi number sign
    {0x110CD, 0x110CD},     // Kaithi number sign above
    {0x13430, 0x1343F},     // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},     // shorthand format controls
    {0x1D173, 0x1D17A},     // musical symbol format controls
    {0x2FA20, 0x2FFFF},     // end of the supplementary ideographic plane
    {0x323B0, 0xDFFFF},     // unassigned planes 3 (rest) to 13
    {0xE0000, 0xE00FF},     // tags
    {0xE01F0, 0xEFFFF},     // rest of plane 14
    {0xF0000, 0xFFFFFFFF},  // supplementary private-use planes and beyond the last code point
});

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  constexpr DecodedRune kBad = {kRuneError, 1};
  size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    // E0 would allow overlong forms, ED the surrogates.
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    // F0 would allow overlong forms, F4 values above U+10FFFF.
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return kBad;
  }
  if (s.size() <= need) {
    return kBad;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) {
    return kBad;
  }
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) {
      return kBad;
    }
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r < 0xA0) {
    return false;  // C1 controls
  }
  // Every plane ends in two noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  auto it = std::upper_bound(kNotPrintable.begin(), kNotPrintable.end(), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == kNotPrintable.begin()) {
    return true;
  }
  --it;
  return r > it->hi;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qb::core::text
