#pragma once
// Durations as the service writes them: "1m30s", "1.5µs", "2h0m0s".
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using Duration = std::chrono::nanoseconds;

// Go's time.Duration.String: the largest units first, fractions of a second
// without trailing zeros, "0s" for zero, µs written with the micro sign U+00B5.
std::string formatDuration(Duration d);

// Go's time.ParseDuration: an optional sign, then one or more decimal numbers
// (fractions allowed), each with a unit of ns, us, µs, μs, ms, s, m or h.
// Errors carry Go's texts, e.g. `time: invalid duration "x"`.
Result<Duration> parseDuration(std::string_view text);

}  // namespace base
