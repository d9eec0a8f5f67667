#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/instant.h"

namespace quorrel::platform::sql {

// The text an instant is sent as: its date and time in UTC (or, with
// `utc` false, in the local zone) as "YYYY-MM-DD HH:MM:SS", then '.' and the
// fraction without trailing zeros when it has one; the date alone at exactly
// midnight.
std::string FormatInstant(const base::Instant& t, bool utc = true);

// A statement parameter: SQL NULL, text, a 64-bit integer, a boolean (sent
// as 0 or 1), or an instant (sent in the configured zone as
// "YYYY-MM-DD HH:MM:SS[.fraction]", the date alone at exact midnight).
using Param = std::variant<std::nullptr_t, std::string_view, int64_t, bool, base::Instant>;

}  // namespace quorrel::platform::sql
