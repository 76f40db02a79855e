/*
 * Renders a duration as a signed decimal in the largest fitting unit of ns, ms and s, with
 * trailing zeros dropped.
 */
#include "xnet/duration_text.h"

#include <cstdint>

namespace qb::xnet {

namespace {

// Whole part, then the fraction without trailing zeros.
std::string decimal(int64_t value, int64_t unit, int digits) {
  std::string out = std::to_string(value / unit);
  int64_t frac = value % unit;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros to_string loses: for 1.05 s, frac 50000000 is padded to nine
    // digits, 050000000, then trimmed to 05.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) {
    ns = -ns;
  }
  if (ns < 1'000'000) {
    return sign + decimal(ns, 1, 0) + "ns";
  }
  if (ns < 1'000'000'000) {
    return sign + decimal(ns, 1'000'000, 6) + "ms";
  }
  return sign + decimal(ns, 1'000'000'000, 9) + "s";
}

}  // namespace qb::xnet
