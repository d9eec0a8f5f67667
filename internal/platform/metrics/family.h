#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "internal/platform/metrics/exposition.h"
#include "internal/platform/metrics/sharded_counters.h"

namespace quorrel::platform::metrics {

// A label and the closed set of values it takes. Callers map whatever they
// observe onto these values (an unknown method onto "OTHER", say), so that
// no input can add series.
struct Label {
  std::string name{};
  std::vector<std::string> values{};
};

// Every combination of the values of some labels, numbered: the first
// label's position varies slowest.
class LabelSpace {
 public:
  explicit LabelSpace(std::vector<Label> labels);

  // The number of combinations (1 without labels).
  std::size_t size() const noexcept { return size_; }
  // The number of combination `positions`, one position per label in order.
  // REQUIRES: one position per label, each below its label's value count.
  std::size_t Index(std::initializer_list<std::size_t> positions) const noexcept;
  // The label pairs of combination `index`, in label order.
  std::vector<LabelPair> Pairs(std::size_t index) const;

 private:
  std::vector<Label> labels_;
  std::vector<std::size_t> strides_;
  std::size_t size_ = 1;
};

// A counter per combination of label values. Adding is lock-free and
// allocates nothing after the adding thread's first add; see
// ShardedCounters. Combinations that are still zero are not written, except
// the single one of a family without labels.
class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help, std::vector<Label> labels);

  const LabelSpace& space() const noexcept { return space_; }
  std::size_t Index(std::initializer_list<std::size_t> positions) const noexcept {
    return space_.Index(positions);
  }
  // REQUIRES: index < space().size().
  void Add(std::size_t index, uint64_t n = 1) noexcept { counts_.Add(index, n); }
  uint64_t Value(std::size_t index) const noexcept { return counts_.Sum(index); }

  void Write(TextWriter& out) const;

 private:
  std::string name_;
  std::string help_;
  LabelSpace space_;
  ShardedCounters counts_;
};

// A histogram per combination of label values over integer observations
// (durations in microseconds, say), written in a base unit: each value and
// bound is multiplied by `unit` (1e-6 for seconds). Observing is lock-free
// like CounterFamily::Add. A combination's count is the sum of its buckets,
// so the +Inf bucket and the count always agree within one scrape.
class HistogramFamily {
 public:
  // REQUIRES: `bounds` ascending; each is a bucket's inclusive upper bound.
  HistogramFamily(std::string name, std::string help, std::vector<Label> labels, std::vector<uint64_t> bounds,
                  double unit);

  const LabelSpace& space() const noexcept { return space_; }
  std::size_t Index(std::initializer_list<std::size_t> positions) const noexcept {
    return space_.Index(positions);
  }
  // REQUIRES: index < space().size().
  void Observe(std::size_t index, uint64_t value) noexcept;
  // Observations of combination `index`, and their sum in observed units.
  uint64_t Count(std::size_t index) const noexcept;
  uint64_t Sum(std::size_t index) const noexcept;

  void Write(TextWriter& out) const;

 private:
  // Per combination: one cell per bound, one for +Inf, one for the sum.
  std::size_t stride() const noexcept { return bounds_.size() + 2; }
  double scaled(uint64_t value) const noexcept;

  std::string name_;
  std::string help_;
  LabelSpace space_;
  std::vector<uint64_t> bounds_;
  double unit_;
  ShardedCounters cells_;
};

}  // namespace quorrel::platform::metrics
