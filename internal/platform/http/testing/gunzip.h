#pragma once

#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorrel::platform::http::testing {

// The bytes one gzip member holds, checked against its CRC and length by a
// decompressor of its own; empty when `gz` is not a whole gzip member.
inline std::optional<std::string> Gunzip(std::string_view gz) {
  if (gz.size() < 18) return std::nullopt;
  // The member ends with the length of what it holds, modulo 2^32.
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + static_cast<std::size_t>(i)])) << (8 * i);
  const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  std::string out(size, '\0');
  std::size_t n = 0;
  if (libdeflate_gzip_decompress(d.get(), gz.data(), gz.size(), out.data(), out.size(), &n) != LIBDEFLATE_SUCCESS) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace quorrel::platform::http::testing
