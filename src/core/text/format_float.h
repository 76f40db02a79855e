#pragma once

#include <string>

namespace qb::core::text {

// The default text of a floating-point value: the fewest significant digits that read back as
// the same double, written in plain decimal when the decimal exponent is from -4 to 5
// (0.0001, 123456) and in exponent form with at least two exponent digits otherwise (1e+06,
// 1.5e-05, 1.23456789e+08). Infinities are "+Inf" and "-Inf", not-a-number is "NaN", and
// negative zero keeps its sign ("-0").
std::string FormatFloat(double v);

}  // namespace qb::core::text
