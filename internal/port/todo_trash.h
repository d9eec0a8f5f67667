#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/domain/deleted_todo.h"

namespace quorrel::port {

// Called with each deleted todo of a listing in turn; the entry is the
// callee's to keep. An error stops the listing, which fails with it.
using DeletedTodoVisitor = std::function<base::Status(domain::DeletedTodo&)>;

// The trash beside the todos: deleted todos kept, each under its
// identifier, with when and by whom it was deleted. A later deletion of the
// same identifier replaces the earlier entry. Implementations are shared by
// all requests and must be safe for concurrent use; every operation takes
// the caller's context first and fails with its error once it ends.
class TodoTrash {
 public:
  virtual ~TodoTrash() = default;

  // Deletes the todo `id` and keeps it in the trash, stamped `deleted_at`
  // and `deleted_by`, both in one transaction. Returns whether a todo was
  // deleted; an unknown identifier is not an error and keeps nothing.
  [[nodiscard]] virtual base::Result<bool> MoveToTrash(const base::Context& ctx, std::string_view id,
                                                       const base::Instant& deleted_at,
                                                       std::string_view deleted_by) = 0;

  // Calls `visit` with every entry deleted at `since` or later, the latest
  // deletion first. Fails with storage's error or visit's.
  [[nodiscard]] virtual base::Status VisitTrash(const base::Context& ctx, const base::Instant& since,
                                                const DeletedTodoVisitor& visit) = 0;

  // Puts the todos `ids` back in the list exactly as they were deleted
  // (identifier, title, completion, due date, content, sort order, creation
  // and update time), in one transaction, and takes them out of the trash.
  // Entries deleted before `since` count as missing; an entry whose
  // identifier a todo of the list holds again stays in the trash, as taken.
  [[nodiscard]] virtual base::Result<domain::RestoreOutcome> Restore(const base::Context& ctx,
                                                                     std::span<const std::string> ids,
                                                                     const base::Instant& since) = 0;

  // Removes at most `limit` entries deleted before `before`, the oldest
  // first; returns how many. Any number of processes may purge at once.
  [[nodiscard]] virtual base::Result<uint64_t> Purge(const base::Context& ctx, const base::Instant& before,
                                                     std::size_t limit) = 0;
};

}  // namespace quorrel::port
