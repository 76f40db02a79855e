#pragma once

// Private to this folder: how time-outs read in our error messages.

#include <chrono>
#include <string>

namespace qb::xnet {

// "30s", "1.5s", "250ms", "0s": seconds from one second up, milliseconds below.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qb::xnet
