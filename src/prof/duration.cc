#include "prof/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "core/format/format.h"

namespace qb::prof {

namespace {

constexpr std::string_view kUnits = "ns, us, µs, ms, s, m or h";

// Nanoseconds per unit, 0 for an unknown one.
uint64_t unitScale(std::string_view unit) {
  if (unit == "ns") {
    return 1;
  }
  if (unit == "us" || unit == "µs" || unit == "μs") {  // micro sign or Greek mu
    return 1'000;
  }
  if (unit == "ms") {
    return 1'000'000;
  }
  if (unit == "s") {
    return 1'000'000'000;
  }
  if (unit == "m") {
    return 60'000'000'000;
  }
  if (unit == "h") {
    return 3'600'000'000'000;
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Longer than our usual limit on purpose: one pass over the text, number and unit at a time,
// with the overflow checks at each step and every error naming the whole input.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using core::format::Sprintf;
  const std::string quoted = Sprintf("%q", text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return Fail("duration " + quoted + " has no number");
  }
  // The total in nanoseconds, kept unsigned so that the most negative value still fits.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part and the fraction, as digits; at least one digit in one of them.
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) {
      ++i;
    }
    std::string_view whole = s.substr(0, i);
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      while (j < s.size() && isDigit(s[j])) {
        ++j;
      }
      fraction = s.substr(i + 1, j - i - 1);
      i = j;
    }
    if (whole.empty() && fraction.empty()) {
      return Fail("duration " + quoted + " has no number where one is expected");
    }
    std::string_view number = s.substr(0, i);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) {
      ++u;
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit.empty()) {
      return Fail(Sprintf("duration %s has no unit after %s (use %s)", quoted, number, kUnits));
    }
    const uint64_t scale = unitScale(unit);
    if (scale == 0) {
      return Fail(Sprintf("duration %s has the unknown unit %q (use %s)", quoted, unit, kUnits));
    }
    // whole × scale, then the fraction's digits one by one, each worth a tenth of the last.
    uint64_t value = 0;
    for (char c : whole) {
      const auto digit = static_cast<uint64_t>(c - '0');
      if (value > (limit - digit) / 10) {
        return Fail("duration " + quoted + " is out of range");
      }
      value = value * 10 + digit;
    }
    if (value > limit / scale) {
      return Fail("duration " + quoted + " is out of range");
    }
    value *= scale;
    uint64_t place = scale;
    for (char c : fraction) {
      place /= 10;
      if (place == 0) {
        break;  // finer than a nanosecond: dropped
      }
      value += static_cast<uint64_t>(c - '0') * place;
    }
    if (value > limit || total > limit - value) {
      return Fail("duration " + quoted + " is out of range");
    }
    total += value;
  }
  if (negative) {
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace qb::prof
