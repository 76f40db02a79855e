/*
 * Writes JSON string literals and re-indents compact JSON. The escaper handles ASCII bytes one at
 * a time and passes the rest to DecodeRune, while the indenter makes a single pass over the
 * characters, tracking only depth, whether it is inside a string, and whether a bracket has just
 * opened. It does not validate its input.
 */
#include "core/text/json.h"

#include <cstddef>

#include "core/text/utf8.h"

namespace qb::core::text {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void appendNewline(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) {
    out += indent;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // The width tells a malformed byte from a genuine U+FFFD in the input, which takes three bytes
    // in UTF-8 and is copied unchanged.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(0, d.width);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string IndentJson(std::string_view compact, std::string_view indent) {
  // Trailing blanks are set aside here and appended untouched after the loop.
  size_t end = compact.size();
  while (end > 0 && isJsonSpace(compact[end - 1])) {
    --end;
  }
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // An opening bracket waits for its first member before breaking the line, so that empty
  // objects and arrays stay on one line.
  bool need_indent = false;
  for (size_t i = 0; i < end; ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied without being examined, so an escaped quote does
      // not end the string and the second of two backslashes does not escape what follows.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (isJsonSpace(c)) {
      continue;
    }
    // The first token after an opening bracket raises the depth and breaks the line. A closing
    // bracket is excluded, as it means the container is empty.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      appendNewline(out, indent, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        appendNewline(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // If need_indent is still set, the container was empty and depth was never raised, so it
        // must not be lowered. In {"a":[]} the ']' takes this path, while the '}' returns depth
        // from 1 to 0 and goes on its own line.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          appendNewline(out, indent, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out += compact.substr(end);
  return out;
}

}  // namespace qb::core::text
