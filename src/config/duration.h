// Durations as written in the configuration: "90s", "1h30m", "1.5h", "500ms", "-2m", "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::config {

// Parses an optional sign followed by one or more terms written together, each a decimal number
// (at least one digit, optional point and fraction) directly followed by a unit: ns, us, µs
// (U+00B5), μs (U+03BC), ms, s, m, h. "0" (signed or not) needs no unit. Fractions are cut to
// whole nanoseconds. Fails on anything else, and on a total outside the signed 64-bit range of
// nanoseconds.
StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text of d in the same syntax ("1h30m0s", "500ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvo::config
