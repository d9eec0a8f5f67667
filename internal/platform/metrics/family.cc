/*
 * Keeps counters and histograms in flat arrays of cells and writes them as text families.
 * LabelSpace turns one position per label into a single index, and an index back into name and
 * value pairs. A counter has one cell per index, a histogram a row of cells. Write walks every
 * index, sums its cells and hands labels and totals to a TextWriter.
 */
#include "internal/platform/metrics/family.h"

#include <algorithm>
#include <cmath>

namespace quorrel::platform::metrics {

// The last label varies fastest: with 2 and 3 values the strides are 3 and 1, and the size is 6. A
// label without values counts as one position, so it doesn't bring the size to 0. labels_ must be
// declared before strides_, which takes its length from it.
LabelSpace::LabelSpace(std::vector<Label> labels) : labels_(std::move(labels)), strides_(labels_.size()) {
  for (std::size_t i = labels_.size(); i-- > 0;) {
    strides_[i] = size_;
    size_ *= std::max<std::size_t>(labels_[i].values.size(), 1);
  }
}

// With strides 3 and 1, positions {1, 2} give 5. Pass no more positions than there are labels,
// each below its label's number of values; positions left out at the end count as 0.
std::size_t LabelSpace::Index(std::initializer_list<std::size_t> positions) const noexcept {
  std::size_t index = 0;
  std::size_t i = 0;
  for (const std::size_t p : positions) index += p * strides_[i++];
  return index;
}

// Undoes Index: 5 / 3 gives 1 with 2 left over, and 2 / 1 gives 2. The pairs hold views, so the
// label texts must outlive them.
std::vector<LabelPair> LabelSpace::Pairs(std::size_t index) const {
  std::vector<LabelPair> out;
  out.reserve(labels_.size());
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const std::size_t p = index / strides_[i];
    index %= strides_[i];
    out.push_back({labels_[i].name, labels_[i].values.empty() ? std::string_view() : labels_[i].values[p]});
  }
  return out;
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<Label> labels)
    : name_(std::move(name)), help_(std::move(help)), space_(std::move(labels)), counts_(space_.size()) {}

void CounterFamily::Write(TextWriter& out) const {
  out.Family(name_, help_, Type::kCounter);
  for (std::size_t i = 0; i < space_.size(); ++i) {
    const uint64_t value = counts_.Sum(i);
    // Combinations never counted are left out, but a family with a single combination shows its 0.
    if (value == 0 && space_.size() > 1) continue;
    out.Sample(name_, space_.Pairs(i), value);
  }
}

// Each row holds one cell per bound, one for values above the last bound, and one for the sum of
// the values.
HistogramFamily::HistogramFamily(std::string name, std::string help, std::vector<Label> labels,
                                 std::vector<uint64_t> bounds, double unit)
    : name_(std::move(name)),
      help_(std::move(help)),
      space_(std::move(labels)),
      bounds_(std::move(bounds)),
      unit_(unit),
      cells_(space_.size() * (bounds_.size() + 2)) {}

void HistogramFamily::Observe(std::size_t index, uint64_t value) noexcept {
  // Bounds must ascend. A value equal to a bound belongs to it, as "le" means: with bounds 10 and
  // 20, 10 goes to bucket 0, 11 to bucket 1 and 21 to bucket 2.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  const std::size_t base = index * stride();
  cells_.Add(base + bucket);
  cells_.Add(base + bounds_.size() + 1, value);
}

// Units below one are applied as a division by their inverse, which writes
// 25385 microseconds as 0.025385 rather than 0.025384999999999998.
double HistogramFamily::scaled(uint64_t value) const noexcept {
  const auto v = static_cast<double>(value);
  // The rounding makes 1 / 0.000001 exactly 1000000; it suits units whose inverse is a whole
  // number.
  return unit_ < 1 ? v / std::round(1 / unit_) : v * unit_;
}

uint64_t HistogramFamily::Count(std::size_t index) const noexcept {
  uint64_t count = 0;
  // Includes the bucket above the last bound and stops short of the sum cell.
  for (std::size_t b = 0; b <= bounds_.size(); ++b) count += cells_.Sum(index * stride() + b);
  return count;
}

uint64_t HistogramFamily::Sum(std::size_t index) const noexcept {
  return cells_.Sum(index * stride() + bounds_.size() + 1);
}

void HistogramFamily::Write(TextWriter& out) const {
  out.Family(name_, help_, Type::kHistogram);
  std::vector<std::string> les;
  les.reserve(bounds_.size());
  // Formatted once for all rows; the "le" labels below are views into these strings.
  for (const uint64_t b : bounds_) les.push_back(FormatValue(scaled(b)));
  std::vector<uint64_t> buckets(bounds_.size() + 1);
  for (std::size_t i = 0; i < space_.size(); ++i) {
    uint64_t count = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      count += cells_.Sum(i * stride() + b);
      // Cells of 2, 3 and 1 become 2, 5 and 6.
      buckets[b] = count;  // cumulative
    }
    if (count == 0 && space_.size() > 1) continue;
    const std::vector<LabelPair> labels = space_.Pairs(i);
    for (std::size_t b = 0; b < bounds_.size(); ++b) out.Sample(name_, "_bucket", labels, {"le", les[b]}, buckets[b]);
    // "+Inf" and "_count" use the same total, so they agree even if values are observed meanwhile.
    out.Sample(name_, "_bucket", labels, {"le", "+Inf"}, count);
    out.Sample(name_, "_sum", labels, {}, scaled(Sum(i)));
    out.Sample(name_, "_count", labels, {}, count);
  }
}

}  // namespace quorrel::platform::metrics
