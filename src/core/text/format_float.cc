/*
 * Formats a double by letting std::to_chars choose the shortest digits, then splitting its output
 * into sign, digits and exponent and placing the point anew. For example, 1.5e-05 becomes digits
 * "15" and exponent -5.
 */
#include "core/text/format_float.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/base/check.h"

namespace qb::core::text {

std::string FormatFloat(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // Scientific form without a precision gives the shortest round-trip digits; only where the
  // point goes is decided here.
  std::array<char, 64> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  QB_CHECK(ec == std::errc());
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  QB_CHECK(e_pos != std::string_view::npos);
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  const std::string_view exp_text = sci.substr(e_pos + 1);
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign is skipped first.
  const char* exp_first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  const auto parsed = std::from_chars(exp_first, exp_text.data() + exp_text.size(), exp);
  QB_CHECK(parsed.ec == std::errc());

  if (exp < -4 || exp > 5) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int abs_exp = std::abs(exp);
    // Pads the exponent to two digits, as in 1e+06; three-digit exponents such as 1e+100 are
    // written whole.
    if (abs_exp < 10) {
      out.push_back('0');
    }
    out += std::to_string(abs_exp);
    return out;
  }
  // Plain decimal: the point sits after exp + 1 digits.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    // 0.00015 has digits "15" and exponent -4, so point is -3 and three zeros go before the
    // digits.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1200 has digits "12" and point 4, so two zeros follow. Zero has the single digit "0" and
    // point 1, so none do.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // 12.5 has digits "125" and point 2, which splits them into "12" and "5".
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace qb::core::text
