#pragma once

#include <string>
#include <string_view>

namespace quorrel::base {

// Letter case as protocols, formats and settings mean it: only A to Z and
// a to z are letters, whatever the locale; every other byte stays as it is.

constexpr char LowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are the same text but for the case of ASCII letters.
bool EqualsFold(std::string_view a, std::string_view b) noexcept;

// `text` with its ASCII capitals made small.
std::string LowerCopy(std::string_view text);

// `text` with its first letter made small: system error texts as people read
// them in error chains, "address already in use", not "Address already in use".
std::string LowerFirst(std::string text);

}  // namespace quorrel::base
