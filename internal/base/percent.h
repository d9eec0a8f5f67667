#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::base {

// Decodes %XX escapes (either case). Empty when an escape is malformed; then
// `*bad_at`, when given, is the offset of its '%'.
std::optional<std::string> PercentDecode(std::string_view text, std::size_t* bad_at = nullptr);

// Appends `text` with every byte escaped as %XX (upper-case hex) except
// ASCII letters, digits, "-._~" and the bytes in `also_plain`.
void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view also_plain = "");

}  // namespace quorrel::base
