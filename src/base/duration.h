// Duration texts such as "1m", "1.5s" or "2h45m": the form the configuration
// uses for intervals and the request log uses for latencies. The syntax and
// the printed form are those of Go's time package, so texts written for
// tools built on it read the same here. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fernlow {

// Reads an optional sign followed by one or more pairs of a decimal number
// (fraction allowed) and a unit: "ns", "us", "µs" (U+00B5), "μs" (U+03BC),
// "ms", "s", "m", "h"; the lone text "0" (signed or not) is zero as well.
// An empty text, a number without unit, an unknown unit or a value outside
// the signed 64-bit nanosecond range is an Invalid error whose message quotes
// the input, e.g. `time: invalid duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest exact text of d: "0s", "1ns", "1.5µs", "1.234ms",
// "2h45m0s", "1m0s", "-1.5s". Below one second the unit is ns, µs or ms with
// a trimmed fraction; from one second on it is [h][m]s, hours unbounded.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace fernlow
