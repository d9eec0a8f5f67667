#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorrel::platform::files {

// One range of bytes of a representation: never empty, never past its end.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a Range header asks of a representation.
struct RangeRequest {
  enum class Kind {
    // Serve the whole representation: the header is malformed, names another
    // unit than bytes, or asks for more pieces than are worth sending.
    kIgnore,
    // Serve `ranges`, in this order.
    kRanges,
    // Well-formed, but no range overlaps the representation: answer 416.
    kUnsatisfiable,
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges{};
};

// A header with more range specs than this is ignored without being read.
inline constexpr std::size_t kMaxRangeSpecs = 1000;
// A request that still needs more ranges than this after overlaps are merged
// is answered with the whole representation.
inline constexpr std::size_t kMaxRanges = 100;

// Parses the value of a Range header ("bytes=0-99,200-,-50") for a
// representation of `size` bytes. The unit is matched without letter case;
// blanks are allowed around commas; empty list elements are skipped.
// Positions past the end are clipped; ranges that start at or past the end,
// and suffixes of zero bytes, are dropped as unsatisfiable. When any two of
// the kept ranges overlap, all of them are sorted and overlapping or adjacent
// ones merged, so no byte is sent twice; otherwise the requested order stays.
// Safe on any input; numbers too large for 64 bits saturate.
RangeRequest ParseRange(std::string_view value, uint64_t size);

}  // namespace quorrel::platform::files
