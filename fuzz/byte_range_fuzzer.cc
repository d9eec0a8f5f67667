// Parses arbitrary Range headers against representations of several sizes.
// Input: an optional first line holding the size in decimal, then the
// header value. Ranges kept are never empty, lie within the representation,
// never overlap and are few; the other kinds carry no ranges.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/platform/files/byte_range.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace files = quorrel::platform::files;

// The decimal number `text` is, saturating; nothing unless all digits.
bool readSize(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 25) return false;
  out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    out = out > (kMax - digit) / 10 ? kMax : out * 10 + digit;
  }
  return true;
}

void check(std::string_view value, uint64_t size) {
  const files::RangeRequest got = files::ParseRange(value, size);
  const std::string detail = "size " + std::to_string(size) + ", Range: " + Printable(value);
  if (got.kind != files::RangeRequest::Kind::kRanges) {
    Check(got.ranges.empty(), "ranges with a request that serves none or all", detail);
    return;
  }
  Check(!got.ranges.empty(), "no ranges in a ranged answer", detail);
  Check(got.ranges.size() <= files::kMaxRanges, "more ranges than allowed", detail);
  for (const files::ByteRange& r : got.ranges) {
    Check(r.length > 0, "an empty range", detail);
    Check(r.start < size && r.length <= size - r.start, "a range past the end", detail);
  }
  std::vector<files::ByteRange> sorted = got.ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const files::ByteRange& a, const files::ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    Check(sorted[i].start >= sorted[i - 1].start + sorted[i - 1].length, "ranges overlap", detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = quorrel::fuzz::AsText(data, size);
  uint64_t file_size = 10000;
  if (const size_t eol = value.find('\n'); eol != std::string_view::npos && readSize(value.substr(0, eol), file_size)) {
    value.remove_prefix(eol + 1);
  }
  check(value, file_size);
  for (const uint64_t other : {uint64_t{0}, uint64_t{1}, std::numeric_limits<uint64_t>::max()}) {
    check(value, other);
  }
  return 0;
}
