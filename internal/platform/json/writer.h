#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorrel::platform::json {

// Appends `text` as a JSON string with HTML-safe escaping: '<', '>' and '&'
// become \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and
// \u2029, control characters are escaped, and bytes that are not valid UTF-8
// become \ufffd.
void AppendString(std::string& out, std::string_view text);

void AppendInt(std::string& out, int64_t value);

inline void AppendBool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

}  // namespace quorrel::platform::json
