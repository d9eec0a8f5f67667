/*
 * Sorts each finished statement into a success, a cancellation, a passed deadline or a numbered
 * error, and lists the totals as lines. The first three are relaxed atomics and the numbered
 * errors sit in a map under a mutex, so a snapshot taken while statements run needn't show one
 * single instant.
 */
#include "internal/platform/sql/statement_counts.h"

#include "internal/base/context.h"
#include "internal/platform/sql/errors.h"

namespace quorrel::platform::sql {

void StatementCounts::Count(const base::Error* err) noexcept {
  if (err == nullptr) {
    ok_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (base::Is(*err, base::ErrCanceled())) {
    canceled_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (base::Is(*err, base::ErrDeadlineExceeded())) {
    deadline_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::error_code code = err->code();
  // Codes of other categories share number 0: the server's 1213 counts under 1213, a DriverErrc
  // under 0.
  const bool numbered = code.category() == ServerCategory() || code.category() == ClientCategory();
  const unsigned number = numbered ? static_cast<unsigned>(code.value()) : 0;
  try {
    const std::lock_guard lock(mu_);
    ++errors_[number];
  } catch (...) {
    // Out of memory for a new number: the failure goes uncounted.
  }
}

std::vector<StatementCount> StatementCounts::Snapshot() const {
  std::vector<StatementCount> out;
  out.push_back({"ok", 0, ok_.load(std::memory_order_relaxed)});
  {
    const std::lock_guard lock(mu_);
    for (const auto& [number, count] : errors_) out.push_back({"error", number, count});
  }
  if (const uint64_t n = canceled_.load(std::memory_order_relaxed); n != 0) out.push_back({"canceled", 0, n});
  if (const uint64_t n = deadline_.load(std::memory_order_relaxed); n != 0) {
    out.push_back({"deadline_exceeded", 0, n});
  }
  return out;
}

}  // namespace quorrel::platform::sql
