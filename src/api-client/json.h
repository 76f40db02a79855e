#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace qb::api {

// The JSON forms of the API payloads, byte for byte what the service has always received.

// A string literal as the payload writer makes it: the escapes of core/text's JSON strings, and
// <, > and & as \u003c, \u003e and \u0026 as well, so that a payload pasted into an HTML page
// stays inert.
void AppendString(std::string& out, std::string_view s);

// A float: the fewest digits that read back the same, in plain decimal, or in exponent form
// (1e+21, 1e-7) when the magnitude is at least 1e21 or below 1e-6 and not zero. Not-a-number
// and the infinities have no JSON form: "json: unsupported value: NaN" (or +Inf, -Inf).
Status AppendFloat(std::string& out, double v);

// Reads the first JSON value of text as an object whose members are all strings (a later
// duplicate wins); what follows the value is not looked at. Input with no value at all (empty,
// or only white space) gives nullopt, which callers may accept; every other failure, a member
// that is not a string among them, says what was wrong.
Result<std::optional<std::map<std::string, std::string>>> ReadStringMap(std::string_view text);

}  // namespace qb::api
