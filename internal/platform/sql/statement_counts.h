#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quorrel::platform::sql {

// Why a caller ran work of a Db again.
enum class Retry {
  kConflict,   // a deadlock victim, a lost certification (1213) or a lock wait time-out (1205)
  kReconnect,  // a connection lost, or a cluster node not ready (1047): again on another connection
};
inline constexpr std::size_t kRetryKinds = 2;

// One line of StatementCounts::Snapshot.
struct StatementCount {
  // "ok", "error", "canceled" (the caller's context was canceled) or
  // "deadline_exceeded".
  std::string_view outcome;
  // For "error": the server's or the client library's error number, or 0
  // for a failure this client detected itself. 0 for the other outcomes.
  unsigned number = 0;
  uint64_t count = 0;
};

// What became of the statements run on a Db's connections, and how often
// its callers ran work again, since the Db was opened. Error numbers are
// counted as they come: MySQL's are a fixed list, so their set stays small.
// Thread-safe; counting a success or a retry is one relaxed atomic addition.
class StatementCounts {
 public:
  // Counts one statement: a success when `err` is null.
  void Count(const base::Error* err) noexcept;
  void CountRetry(Retry why) noexcept { retries_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }

  // Every outcome counted at least once (and "ok" always), "ok" first, then
  // by outcome and number.
  std::vector<StatementCount> Snapshot() const;
  uint64_t Retries(Retry why) const noexcept {
    return retries_[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> ok_{0};
  std::atomic<uint64_t> canceled_{0};
  std::atomic<uint64_t> deadline_{0};
  std::array<std::atomic<uint64_t>, kRetryKinds> retries_{};
  mutable std::mutex mu_;
  std::map<unsigned, uint64_t> errors_;  // by number
};

}  // namespace quorrel::platform::sql
