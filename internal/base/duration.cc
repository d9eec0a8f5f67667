/*
 * Adds up number-and-unit pairs from left to right in a running nanosecond total, and gives up at
 * the first malformed pair or overflow. Units may repeat and come in any order, since each pair is
 * simply added. The millisecond reader runs the nanosecond one first and rounds only the final
 * sum.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

namespace quorrel::base {

std::optional<std::chrono::nanoseconds> ParseDurationNanos(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total_ns = 0;
  size_t i = 0;
  while (i < s.size()) {
    int64_t whole = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // This bound leaves room for any next digit, so whole * 10 + 9 still fits.
      if (whole > (kMax - 9) / 10) return std::nullopt;
      whole = whole * 10 + (s[i++] - '0');
      ++digits;
    }
    // For "1.5s" frac becomes 5 and frac_scale 10, which adds 5 * 1000000000 / 10 = 500000000 ns
    // to the whole second.
    int64_t frac = 0;
    int64_t frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the eighteenth are consumed but ignored, as another factor of ten would
        // overflow frac_scale.
        if (frac_scale < 1000000000000000000) {
          frac = frac * 10 + (s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
        ++digits;
      }
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" fails.
    if (digits == 0) return std::nullopt;
    const size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    const std::string_view unit = s.substr(unit_start, i - unit_start);
    int64_t scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1000000;
    } else if (unit == "s") {
      scale = 1000000000;
    } else if (unit == "m") {
      scale = 60LL * 1000000000;
    } else if (unit == "h") {
      scale = 3600LL * 1000000000;
    } else {
      return std::nullopt;
    }
    // Dividing the room left by the scale tests the product before it is computed.
    if (whole > (kMax - total_ns) / scale) return std::nullopt;
    total_ns += whole * scale;
    // frac / frac_scale of a unit; scale <= 3.6e12 and frac_scale <= 1e18 keep
    // this within range when computed in long double.
    const auto part = static_cast<int64_t>(static_cast<long double>(frac) * static_cast<long double>(scale) /
                                           static_cast<long double>(frac_scale));
    if (part > kMax - total_ns) return std::nullopt;
    total_ns += part;
  }
  return std::chrono::nanoseconds(total_ns);
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  const auto d = ParseDurationNanos(s);
  if (!d) return std::nullopt;
  const int64_t total_ns = d->count();
  // Rounded up, the milliseconds must still fit in nanoseconds, so that the
  // formatted duration reads back.
  if (total_ns > std::numeric_limits<int64_t>::max() / 1000000 * 1000000) return std::nullopt;
  // 1500001 ns gives 1 plus 1 for the remainder, so 2 ms.
  return std::chrono::milliseconds(total_ns / 1000000 + (total_ns % 1000000 != 0 ? 1 : 0));
}

}  // namespace quorrel::base
