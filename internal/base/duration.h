#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quorrel::base {

// Reads a duration written as a sequence of decimal numbers, each with a
// unit ("ns", "us", "ms", "s", "m", "h"): "300ms", "1.5s", "1m30s"; "0"
// alone is zero. Rounded up to whole milliseconds, so that a tiny time-out
// stays non-zero. Empty for any other text, a negative sign included, and
// for durations beyond the range of nanoseconds in 64 bits.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s);

// The same duration to the nanosecond, for settings finer than a
// millisecond.
std::optional<std::chrono::nanoseconds> ParseDurationNanos(std::string_view s);

}  // namespace quorrel::base
