#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorrel::platform::sql {

// A snapshot of a pool's connections, for tests and diagnostics.
struct PoolStats {
  std::size_t open = 0;  // idle or in use
  std::size_t idle = 0;
  std::size_t waiters = 0;  // callers waiting for a connection now
  uint64_t waits = 0;       // acquisitions that had to wait, since the pool began
  std::chrono::nanoseconds wait_time{0};  // their total wait, those waiting now excluded
};

struct PoolOptions {
  // Connections open at most at once; callers beyond that wait, honouring
  // their context.
  std::size_t max_open = 16;
  // Idle connections kept for reuse.
  std::size_t max_idle = 16;
  // Connections that only reads (Query, QueryRow, Ping) may take: statements
  // through Exec and transactions hold at most max_open minus this many at
  // once (at least one), and further ones wait, so that writes stalled on
  // locks or on a cluster never hold the last connection a read could use.
  std::size_t reserved_for_reads = 0;
};

}  // namespace quorrel::platform::sql
