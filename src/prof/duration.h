#pragma once

#include <chrono>
#include <string_view>

#include "core/base/result.h"

namespace qb::prof {

// Reads a duration such as "30s", "1h2m3.5s", "-1.5ms" or "0": an optional sign, then one or more
// decimal numbers (with an optional fraction), each followed by its unit out of ns, us, µs, ms, s,
// m and h; a bare 0 needs no unit. Fails with a message naming the text and what is wrong.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace qb::prof
