/*
 * Turns typed operands into message text by appending to one growing string. VFormat scans the
 * format once, takes operands in order, and hands each to AppendVerb, which falls back on
 * AppendDefault for the plain form. VSprint and VSprintln skip verbs and call AppendDefault
 * directly, differing only in their separators. A mismatch between format and operands never fails
 * the call: it leaves a "%!" marker in the output.
 */
#include "core/format/format.h"

#include <charconv>

#include "core/text/format_float.h"
#include "core/text/quote.h"

namespace qb::core::format {

namespace {

// Appends v / 10^prec with trailing fractional zeros (and a lone point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that at least one digit stays before the point: 5000000 at prec 9 has 7 digits, gets 3
  // zeros, and splits into "0" and "005000000", giving "0.005".
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size() + 1, '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') {
    frac.pop_back();
  }
  out += whole;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

void appendUnsigned(std::string& out, uint64_t v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion always fits and
  // ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendSigned(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  std::string out;
  // Work on the magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
  }
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part, with a fraction.
    if (u < 1000ULL) {
      appendUnsigned(out, u);
      out += "ns";
    } else if (u < 1000000ULL) {
      appendFrac(out, u, 3);
      // The micro sign as its two UTF-8 bytes.
      out += "\xC2\xB5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // For 3723500000000 ns, 3500000000 ns remain as seconds and 62 minutes split into 1 hour and 2
  // minutes, giving "1h2m3.5s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) {
    appendUnsigned(out, hours);
    out += 'h';
  }
  // Zero minutes are still written after hours, as in "1h0m0s".
  if (hours > 0 || mins > 0) {
    appendUnsigned(out, mins);
    out += 'm';
  }
  appendFrac(out, secs_ns, 9);
  out += 's';
  return out;
}

void Arg::AppendDefault(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kError:
      out += text_;
      return;
    case Kind::kSigned:
      appendSigned(out, signed_);
      return;
    case Kind::kUnsigned:
      appendUnsigned(out, unsigned_);
      return;
    case Kind::kBool:
      out += unsigned_ != 0 ? "true" : "false";
      return;
    case Kind::kFloat:
      out += text::FormatFloat(float_);
      return;
    case Kind::kDuration:
      out += FormatDuration(std::chrono::nanoseconds(signed_));
      return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i > 0) {
          out += ' ';
        }
        out += (*list_)[i];
      }
      out += ']';
      return;
  }
}

void Arg::AppendVerb(std::string& out, char verb) const {
  switch (verb) {
    case 'q':
      if (IsText()) {
        out += text::Quote(text_);
        return;
      }
      break;
    case 'd':
      // A duration under %d prints its raw nanosecond count, not the short notation.
      if (kind_ == Kind::kSigned || kind_ == Kind::kUnsigned || kind_ == Kind::kDuration) {
        if (kind_ == Kind::kUnsigned) {
          appendUnsigned(out, unsigned_);
        } else {
          appendSigned(out, signed_);
        }
        return;
      }
      break;
    case 't':
      if (kind_ == Kind::kBool) {
        AppendDefault(out);
        return;
      }
      break;
    case 's':
    case 'v':
      AppendDefault(out);
      return;
    default:
      break;
  }
  // A verb that does not fit the operand shows both, as "%!d(text)".
  out += "%!";
  out += verb;
  out += '(';
  AppendDefault(out);
  out += ')';
}

std::string VFormat(std::string_view fmt, const Arg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    ++i;
    // A literal percent uses up no operand.
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (fmt[i] == '-') {
      left = true;
      ++i;
    }
    size_t width = 0;
    // For "%-27s" this leaves left set, width at 27 and i on the verb.
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      width = width * 10 + static_cast<size_t>(fmt[i] - '0');
      ++i;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Built apart from out because its length must be known before left padding is written.
    std::string piece;
    args[next++].AppendVerb(piece, verb);
    // Width counts characters, not bytes, as the padding of listings lines up on screen.
    size_t shown = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "1.5µs" is 6 bytes
    // but 5 characters.
    for (unsigned char b : piece) {
      shown += (b & 0xC0) != 0x80 ? 1 : 0;
    }
    if (shown < width && !left) {
      out.append(width - shown, ' ');
    }
    out += piece;
    if (shown < width && left) {
      out.append(width - shown, ' ');
    }
  }
  // Leftover operands appear in default form: format "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) {
        out += ", ";
      }
      args[k].AppendDefault(out);
    }
    out += ')';
  }
  return out;
}

std::string VSprint(const Arg* args, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // Errors count as text here, so 1, 2, "a", 3 become "1 2a3".
    if (i > 0 && !args[i].IsText() && !args[i - 1].IsText()) {
      out += ' ';
    }
    args[i].AppendDefault(out);
  }
  return out;
}

std::string VSprintln(const Arg* args, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      // Unlike VSprint, the blank goes in whatever the operand kinds.
      out += ' ';
    }
    args[i].AppendDefault(out);
  }
  out += '\n';
  return out;
}

}  // namespace qb::core::format
