#include "internal/platform/json/writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorrel::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte below 0x80 needs: 0 = as is, 'u' = \u00XX, else the letter
// after the backslash.
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Bytes copied as they are: ASCII that needs no escape.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x80; ++c) t[c] = kEscape[c] == 0;
  return t;
}();

// Whether any of the eight bytes at `p` may need more than copying: one at or
// above 0x80, below 0x20, or one of " \\ < > &. May say yes for bytes that do
// not (the bytes are then looked at one by one), never no for one that does.
bool mayNeedEscape(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t flagged = (v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) | zeroByte(v ^ (kOnes * '"')) |
                           zeroByte(v ^ (kOnes * '\\')) | zeroByte(v ^ (kOnes * '<')) | zeroByte(v ^ (kOnes * '>')) |
                           zeroByte(v ^ (kOnes * '&'));
  return flagged != 0;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* const data = s.data();
  const size_t size = s.size();
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < size) {
    // Most text is plain ASCII that goes out as it is: skip over it first,
    // eight bytes at a time while no byte of them may need an escape.
    while (i + 8 <= size && !mayNeedEscape(data + i)) i += 8;
    while (i < size && kPlain[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      const char e = kEscape[b];
      out.append(data + start, i - start);
      out.push_back('\\');
      if (e == 'u') {
        const char hex[] = {'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(hex, sizeof hex);
      } else {
        out.push_back(e);
      }
      start = ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append(data + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
      out.append(data + start, i - start);
      out.append(static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
    i += n;
  }
  out.append(data + start, size - start);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

}  // namespace quorrel::platform::json
