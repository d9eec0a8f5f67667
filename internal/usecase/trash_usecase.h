#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/domain/deleted_todo.h"
#include "internal/port/todo_trash.h"

namespace quorrel::usecase {

// Deletion into the trash, its listing, restore and purge. An entry is kept
// for `retention` after its deletion (in whole seconds): older ones are
// neither listed nor restored, and purging removes them. Holds no mutable
// state: one instance serves all requests at once. The trash must outlive it.
class TrashUseCase {
 public:
  using Clock = std::function<base::Instant()>;

  // Entries a purge statement removes at most; a purge makes as many
  // statements as it needs.
  static constexpr std::size_t kPurgeChunk = 1000;

  // REQUIRES: retention is positive.
  TrashUseCase(port::TodoTrash& trash, Clock now, std::chrono::seconds retention);

  // Deletes the todo `id` into the trash, stamped with the clock and
  // `deleted_by` (empty: nobody named). Whether a todo was deleted; an
  // unknown identifier is not an error.
  [[nodiscard]] base::Result<bool> DeleteTodo(const base::Context& ctx, std::string_view id,
                                              std::string_view deleted_by) const;
  // Calls `visit` with every entry within the retention, the latest deletion first.
  [[nodiscard]] base::Status VisitTrash(const base::Context& ctx, const port::DeletedTodoVisitor& visit) const;
  // Puts the todos `ids` back exactly as they were deleted; see
  // port::TodoTrash::Restore. Entries past the retention count as missing.
  [[nodiscard]] base::Result<domain::RestoreOutcome> RestoreTodos(const base::Context& ctx,
                                                                  std::span<const std::string> ids) const;
  // Removes every entry past the retention, kPurgeChunk a statement, until
  // none is left or `ctx` ends; returns how many it removed.
  [[nodiscard]] base::Result<uint64_t> PurgeExpired(const base::Context& ctx) const;

 private:
  // The earliest deletion still kept.
  base::Instant oldestKept() const;

  port::TodoTrash& trash_;
  Clock now_;
  const std::chrono::seconds retention_;
};

}  // namespace quorrel::usecase
