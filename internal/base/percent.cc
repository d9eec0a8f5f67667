/*
 * Converts between raw bytes and %XX escapes. Decoding is a single pass whose output is not read
 * again, so "%2541" becomes "%41". Encoded text decodes to the original as long as also_plain does
 * not contain '%'.
 */
#include "internal/base/percent.h"

namespace quorrel::base {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, std::size_t* bad_at) {
  std::string out;
  out.reserve(text.size());
  // The runs between escapes are copied whole.
  std::size_t i = 0;
  for (;;) {
    const std::size_t escape = text.find('%', i);
    // Without a further escape the count reaches past the end, and substr cuts it to the rest of
    // the text.
    out.append(text.substr(i, escape - i));
    if (escape == std::string_view::npos) return out;
    // An escape cut off by the end of the text, such as "%4", counts as malformed.
    const int hi = escape + 1 < text.size() ? hexValue(text[escape + 1]) : -1;
    const int lo = escape + 2 < text.size() ? hexValue(text[escape + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (bad_at != nullptr) *bad_at = escape;
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = escape + 3;
  }
}

void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view also_plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, so that u >> 4 stays within kHex for bytes from 0x80 up.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || also_plain.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
}

}  // namespace quorrel::base
