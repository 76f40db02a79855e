#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::core::text {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded code point and the bytes it took. Bytes that do not start a well-formed UTF-8
// sequence (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, a
// sequence cut short) decode as {kRuneError, 1}, so callers can treat each such byte alone.
struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Decodes the code point at the front of s, which must not be empty.
DecodedRune DecodeRune(std::string_view s);

// The number of code points in s, each malformed byte counting as one.
size_t RuneCount(std::string_view s);

// Whether r is shown as itself in quoted text: letters, marks, numbers, punctuation and symbols
// of any script, plus the ASCII blank. Controls, other blanks and separators, format
// characters, surrogates, private-use and noncharacter code points, and the unassigned planes
// are not. Within assigned planes the table is an approximation: an unassigned code point there
// counts as printable.
bool IsPrint(char32_t r);

// Appends the UTF-8 encoding of r; r must be a valid code point.
void AppendRune(std::string& out, char32_t r);

}  // namespace qb::core::text
