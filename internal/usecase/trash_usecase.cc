/*
 * Derives one cut-off time from the clock and the retention, which listing, restoring and purging
 * all hand to the trash, so an entry stops being listed or restorable just when it becomes
 * purgeable.
 */
#include "internal/usecase/trash_usecase.h"

namespace quorrel::usecase {

TrashUseCase::TrashUseCase(port::TodoTrash& trash, Clock now, std::chrono::seconds retention)
    : trash_(trash), now_(std::move(now)), retention_(retention) {}

base::Instant TrashUseCase::oldestKept() const {
  // With the clock at 1000 s and a retention of 600 s the cut-off is 400: a deletion at 400 is
  // still kept, one at 399 is not.
  return base::Instant::FromUnix(now_().UnixSeconds() - retention_.count(), 0);
}

base::Result<bool> TrashUseCase::DeleteTodo(const base::Context& ctx, std::string_view id,
                                            std::string_view deleted_by) const {
  return trash_.MoveToTrash(ctx, id, now_(), deleted_by);
}

base::Status TrashUseCase::VisitTrash(const base::Context& ctx, const port::DeletedTodoVisitor& visit) const {
  return trash_.VisitTrash(ctx, oldestKept(), visit);
}

base::Result<domain::RestoreOutcome> TrashUseCase::RestoreTodos(const base::Context& ctx,
                                                                std::span<const std::string> ids) const {
  return trash_.Restore(ctx, ids, oldestKept());
}

base::Result<uint64_t> TrashUseCase::PurgeExpired(const base::Context& ctx) const {
  // One cut-off for the whole purge, so that it ends even while deletions
  // go on.
  const base::Instant before = oldestKept();
  uint64_t total = 0;
  for (;;) {
    auto purged = trash_.Purge(ctx, before, kPurgeChunk);
    if (!purged) return std::unexpected(purged.error());
    total += *purged;
    // A chunk below the limit ends the purge, so 2000 expired entries take three calls, removing
    // 1000, 1000 and 0.
    if (*purged < kPurgeChunk) return total;
  }
}

}  // namespace quorrel::usecase
