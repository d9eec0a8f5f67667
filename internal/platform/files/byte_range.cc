/*
 * Turns the text of a Range header into start-and-length pairs for a representation of known size.
 * ParseRange splits the comma-separated list and hands each element to addSpec, which either
 * rejects the header or appends at most one clipped range. The collected ranges are merged if they
 * overlap and only then counted, which decides between sending pieces and sending the whole. No
 * state is kept between calls.
 */
#include "internal/platform/files/byte_range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "internal/base/ascii.h"

namespace quorrel::platform::files {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One or more decimal digits, saturating at the largest 64-bit value.
std::optional<uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, so n * 10 + digit can't wrap. Once saturated, n
    // stays at kMax, while the loop still rejects a later non-digit.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// Parses one range spec. Returns false when it is malformed; a well-formed
// but unsatisfiable spec returns true and adds nothing.
bool addSpec(std::string_view spec, uint64_t size, std::vector<ByteRange>& out) {
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // "-N": the last N bytes
    const std::optional<uint64_t> suffix = parseNumber(last_text);
    if (!suffix) return false;
    // A suffix longer than the representation is cut to it: "-500" of 200 bytes gives start 0,
    // length 200.
    if (*suffix > 0 && size > 0) {
      const uint64_t length = std::min(*suffix, size);
      out.push_back({size - length, length});
    }
    return true;
  }
  const std::optional<uint64_t> first = parseNumber(first_text);
  if (!first) return false;
  uint64_t last = kMax;
  if (!last_text.empty()) {
    const std::optional<uint64_t> parsed = parseNumber(last_text);
    if (!parsed || *parsed < *first) return false;
    last = *parsed;
  }
  // With size 1000, "200-" leaves last at kMax, which is clipped to 999 and gives 999 - 200 + 1 =
  // 800 bytes. Testing first against size beforehand also keeps size - 1 from wrapping when size
  // is 0.
  if (*first < size) {
    out.push_back({*first, std::min(last, size - 1) - *first + 1});
  }
  return true;
}

// Sorts its own copy, so the caller's requested order survives. Once sorted by start, an overlap
// between any two ranges implies one between neighbours; ranges that merely touch don't count.
bool anyOverlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

std::vector<ByteRange> sortAndMerge(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    // Here touching ranges do join: {0,100}, {50,100} and {150,50} become {0,200}. The max keeps a
    // range nested in the previous one from shortening it.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& last = merged.back();
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace

RangeRequest ParseRange(std::string_view value, uint64_t size) {
  value = trim(value);
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !base::EqualsFold(value.substr(0, eq), "bytes")) return {};

  std::vector<ByteRange> ranges;
  std::string_view rest = value.substr(eq + 1);
  std::size_t specs = 0;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view spec = trim(rest.substr(0, comma));
    if (!spec.empty()) {
      // One malformed element discards the whole header, even after valid ranges were collected.
      if (++specs > kMaxRangeSpecs || !addSpec(spec, size, ranges)) return {};
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A list with no elements, such as "bytes=,", is malformed, whereas elements that all selected
  // nothing are unsatisfiable.
  if (specs == 0) return {};
  if (ranges.empty()) return {.kind = RangeRequest::Kind::kUnsatisfiable};
  if (anyOverlap(ranges)) ranges = sortAndMerge(std::move(ranges));
  if (ranges.size() > kMaxRanges) return {};
  return {.kind = RangeRequest::Kind::kRanges, .ranges = std::move(ranges)};
}

}  // namespace quorrel::platform::files
