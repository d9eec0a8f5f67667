#include "internal/platform/metrics/sharded_counters.h"

#include <exception>
#include <memory>
#include <new>

namespace quorrel::platform::metrics {

namespace {

// Shards start on a cache line of their own, so that two threads never write
// the same line.
constexpr std::size_t kLine = 64;

std::atomic<std::size_t> next_thread{0};

}  // namespace

ShardedCounters::ShardedCounters(std::size_t size) : size_(size == 0 ? 1 : size) {}

ShardedCounters::~ShardedCounters() {
  for (auto& s : shards_) {
    Cell* cells = s.load(std::memory_order_acquire);
    if (cells == nullptr) continue;
    std::destroy_n(cells, size_);
    ::operator delete(cells, std::align_val_t{kLine});
  }
}

std::size_t ShardedCounters::shardIndex() noexcept {
  thread_local const std::size_t index = next_thread.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

ShardedCounters::Cell* ShardedCounters::allocate(std::size_t index) noexcept {
  // Rounded up to whole lines, so that the next allocation can't share the last one.
  const std::size_t bytes = (size_ * sizeof(Cell) + kLine - 1) / kLine * kLine;
  auto* cells = static_cast<Cell*>(::operator new(bytes, std::align_val_t{kLine}, std::nothrow));
  if (cells == nullptr) std::terminate();
  std::uninitialized_value_construct_n(cells, size_);
  Cell* expected = nullptr;
  // Two threads that share a shard may both get here first; one allocation wins.
  if (!shards_[index].compare_exchange_strong(expected, cells, std::memory_order_acq_rel)) {
    std::destroy_n(cells, size_);
    ::operator delete(cells, std::align_val_t{kLine});
    return expected;
  }
  return cells;
}

uint64_t ShardedCounters::Sum(std::size_t i) const noexcept {
  uint64_t total = 0;
  for (const auto& s : shards_) {
    const Cell* cells = s.load(std::memory_order_acquire);
    if (cells != nullptr) total += cells[i].load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace quorrel::platform::metrics
