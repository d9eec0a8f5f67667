#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/infra/composition/todo_trash_with_schema.h"
#include "internal/platform/sql/sql.h"

namespace quorrel::infra::mysql {

// The trash in the MySQL table `todo_trash`, beside `todos`: the eight
// columns of a todo, then `deleted_at` (DATETIME, indexed) and `deleted_by`
// (the credential's name, '' for none), keyed by `id` as `todos` is. Uses
// the shared pool `db`, which must outlive it; holds no other state, so any
// number of threads may share one instance.
//
// Writes run again from their start when the server undid them (a deadlock,
// a cluster's certification conflict, a lock wait time-out), and once more
// after a lost connection when nothing can have been committed: a deletion
// or a restore whose connection was lost before its COMMIT. One whose COMMIT
// lost its connection fails with the connection's error, since it may have
// taken effect. Every error is the MySQL client's or server's, unchanged.
class TodoTrash final : public composition::TodoTrashWithSchema {
 public:
  explicit TodoTrash(platform::sql::Db& db) : db_(db) {}

  // Creates `todo_trash` when missing, its `id` in the collation of the `id`
  // of `todos` (so that both compare identifiers alike). REQUIRES: `todos`
  // exists, brought up to date by the todo repository's EnsureSchema.
  [[nodiscard]] base::Status EnsureSchema(const base::Context& ctx) override;

  // One transaction: a locking read of the todo, its row copied into the
  // trash (over an earlier entry of the identifier), the todo deleted.
  [[nodiscard]] base::Result<bool> MoveToTrash(const base::Context& ctx, std::string_view id,
                                               const base::Instant& deleted_at, std::string_view deleted_by) override;
  // Reads the rows as the server sends them, holding a connection until the
  // last one has been visited: `visit` should not wait.
  [[nodiscard]] base::Status VisitTrash(const base::Context& ctx, const base::Instant& since,
                                        const port::DeletedTodoVisitor& visit) override;
  // One transaction; each entry read under lock, copied row to row into
  // `todos` and removed from the trash.
  [[nodiscard]] base::Result<domain::RestoreOutcome> Restore(const base::Context& ctx,
                                                             std::span<const std::string> ids,
                                                             const base::Instant& since) override;
  // One statement. On a cluster two instances purging the same rows meet a
  // conflict, which one of them runs again, finding less to remove.
  [[nodiscard]] base::Result<uint64_t> Purge(const base::Context& ctx, const base::Instant& before,
                                             std::size_t limit) override;

 private:
  platform::sql::Db& db_;
};

[[nodiscard]] std::unique_ptr<TodoTrash> NewTodoTrash(platform::sql::Db& db);

}  // namespace quorrel::infra::mysql
