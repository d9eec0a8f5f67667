#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::platform::files {

// Seconds since the Unix epoch of 10000-01-01T00:00:00Z: the first instant
// whose year no longer fits the four digits of an HTTP date.
inline constexpr int64_t kHTTPDateLimit = 253402300800;

// Formats `unix_seconds` as an IMF-fixdate in GMT, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT".
// REQUIRES: 0 <= unix_seconds < kHTTPDateLimit.
std::string FormatHTTPDate(int64_t unix_seconds);

// Parses an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Blanks around the text are ignored; names of
// days and months and "GMT" are matched without letter case; the day name is
// checked for being one but not against the date. A two-digit year is taken
// in the century that puts it at most 50 years after the current year.
// Returns the seconds since the Unix epoch, or nothing when the text is not a
// valid date. Never fails otherwise; safe on any input.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace quorrel::platform::files
