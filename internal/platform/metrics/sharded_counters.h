#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorrel::platform::metrics {

// A fixed number of 64-bit counters that any number of threads add to
// without locks and without contending for one cache line: each thread adds
// to a shard of its own (threads share shards round-robin once there are
// more threads than shards), and readers sum the shards. A shard is
// allocated the first time a thread of its own adds to it; every later add is
// one relaxed atomic addition. Sums read while others add are each exact for
// some moment, but several sums are not one snapshot. Thread-safe.
class ShardedCounters {
 public:
  explicit ShardedCounters(std::size_t size);
  ~ShardedCounters();
  ShardedCounters(const ShardedCounters&) = delete;
  ShardedCounters& operator=(const ShardedCounters&) = delete;

  std::size_t size() const noexcept { return size_; }

  // REQUIRES: i < size().
  void Add(std::size_t i, uint64_t n = 1) noexcept {
    shard()[i].fetch_add(n, std::memory_order_relaxed);
  }
  // The total of counter `i` over every shard. REQUIRES: i < size().
  uint64_t Sum(std::size_t i) const noexcept;

 private:
  static constexpr std::size_t kShards = 8;
  using Cell = std::atomic<uint64_t>;

  // This thread's shard, allocated on first use.
  Cell* shard() noexcept {
    Cell* s = shards_[shardIndex()].load(std::memory_order_acquire);
    return s != nullptr ? s : allocate(shardIndex());
  }
  static std::size_t shardIndex() noexcept;
  Cell* allocate(std::size_t index) noexcept;

  std::size_t size_;
  std::array<std::atomic<Cell*>, kShards> shards_{};
};

}  // namespace quorrel::platform::metrics
