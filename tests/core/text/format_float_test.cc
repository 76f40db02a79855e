/*
 * Pins the exact text FormatFloat gives for a table of doubles: the fewest digits that still
 * identify the value, in plain or exponent form according to its size.
 */
#include "core/text/format_float.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::core::text {
namespace {

TEST(TextFormatFloatTest, ShortestDigitsPlainOrExponentForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain form runs from 0.0001 up to below 1e6: 999999 stays plain while 1e6 turns to "1e+06",
  // and 0.00001 turns to "1e-05". The exponent has at least two digits. 9007199254740993 has no
  // exact double, so the literal is already ...992 before formatting.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-3, "-3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {-2e7, "-2e+07"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Comparing text lets the table include NaN, which never equals itself as a number.
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

}  // namespace
}  // namespace qb::core::text
