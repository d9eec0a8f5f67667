#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorrel::platform::auth {

// The URL-safe base64 alphabet without padding, as tokens use it.
std::string Base64URLEncode(std::span<const unsigned char> bytes);
// nullopt when `text` holds a character outside the alphabet, padding, or a
// length no encoding has (a remainder of one character).
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace quorrel::platform::auth
