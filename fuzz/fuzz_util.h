#pragma once

// Helpers shared by the fuzzers: checks that abort with a readable message
// (libFuzzer reports the abort as a crash and saves the input), and the
// plain-text request form that the HTTP fuzzers read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quorrel::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// `text` with every byte outside printable ASCII, and the backslash, written
// as \xHH, so that a message shows exactly what was compared.
inline std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      out.append("\\x").push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Reports a broken property and aborts.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Decodes %XX escapes as the server does for a request path. Nothing for a
// malformed escape.
inline bool PercentDecode(std::string_view text, std::string& out) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return false;
    out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  return true;
}

// Reads a request written as
//
//   METHOD TARGET
//   Name: value
//   ...
//
// The path is TARGET up to its first '?', percent-decoded (taken as written
// when an escape is malformed, so that any byte can reach the handler); the
// query is what follows the '?'. Lines without ':' are skipped.
inline platform::http::Request ReadRequest(std::string_view text) {
  platform::http::Request req;
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  const size_t space = line.find(' ');
  req.method = std::string(line.substr(0, space));
  if (space != std::string_view::npos) req.target = std::string(line.substr(space + 1));
  std::string_view path = req.target;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    req.has_query = true;
    req.raw_query = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (!PercentDecode(path, req.path)) req.path = std::string(path);

  while (!text.empty()) {
    eol = text.find('\n');
    line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.Add(line.substr(0, colon), std::string(value));
  }
  return req;
}

}  // namespace quorrel::fuzz
