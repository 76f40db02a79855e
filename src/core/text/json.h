#pragma once

#include <string>
#include <string_view>

namespace qb::core::text {

// Appends s as a JSON string literal, quotes included, in the form our listings and payloads
// use: <, > and & are written as they are; the quote, the backslash and control characters are
// escaped (\b \f \n \r \t, else \u00xx); U+2028 and U+2029 are escaped because some JavaScript
// readers take them for line ends; each byte that is not well-formed UTF-8 becomes \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

std::string JsonString(std::string_view s);

// Re-indents compact JSON text: each member and element on its own line, indent repeated once
// per level, one blank after each colon, empty objects and arrays kept as {} and []. Blanks
// between tokens are dropped; those after the top-level value are kept, so a final newline
// stays. The input must be valid JSON (it is our own output).
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace qb::core::text
