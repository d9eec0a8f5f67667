#include "internal/infra/mysql/todo_trash.h"

#include <vector>

#include "internal/infra/mysql/columns.h"
#include "internal/infra/mysql/retry.h"
#include "internal/infra/mysql/todo_repository.h"

namespace quorrel::infra::mysql {

namespace {

std::string createTrash(std::string_view collation) {
  return "\tCREATE TABLE IF NOT EXISTS todo_trash (\n" + TodoColumns(collation) +
         ",\n"
         "\t\tdeleted_at DATETIME NOT NULL,\n"
         "\t\tdeleted_by VARCHAR(255) NOT NULL DEFAULT '',\n"
         "\t\tINDEX todo_trash_deleted_at (deleted_at)\n"
         "\t)";
}

// Locks the todo's row, so that of two deletions of one todo the second
// finds it gone.
constexpr std::string_view kLockTodo = "SELECT id FROM todos WHERE id = ? FOR UPDATE";

// Copies the row as the server holds it, without a round trip through the
// client: the trash keeps exactly what was stored.
constexpr std::string_view kCopyToTrash =
    "\tINSERT INTO todo_trash (id, title, completed, due_at, content, sort_order, created_at, updated_at,\n"
    "\t\tdeleted_at, deleted_by)\n"
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at, ?, ?\n"
    "\tFROM todos WHERE id = ?\n"
    "\tON DUPLICATE KEY UPDATE\n"
    "\t\ttitle = VALUES(title),\n"
    "\t\tcompleted = VALUES(completed),\n"
    "\t\tdue_at = VALUES(due_at),\n"
    "\t\tcontent = VALUES(content),\n"
    "\t\tsort_order = VALUES(sort_order),\n"
    "\t\tcreated_at = VALUES(created_at),\n"
    "\t\tupdated_at = VALUES(updated_at),\n"
    "\t\tdeleted_at = VALUES(deleted_at),\n"
    "\t\tdeleted_by = VALUES(deleted_by)";

constexpr std::string_view kDeleteTodo = "DELETE FROM todos WHERE id = ?";

// The bound is inclusive, as in Restore. Several entries can share one second, and `id` then
// settles their order.
constexpr std::string_view kListTrash =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at, deleted_at, deleted_by\n"
    "\tFROM todo_trash\n"
    "\tWHERE deleted_at >= ?\n"
    "\tORDER BY deleted_at DESC, id";

// The ten columns stand in the same order as in kListTrash, since scanDeleted reads both by
// position.
constexpr std::string_view kLockEntry =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at, deleted_at, deleted_by\n"
    "\tFROM todo_trash\n"
    "\tWHERE id = ?\n"
    "\tFOR UPDATE";

// Never over a todo of the list: a taken identifier fails with 1062.
constexpr std::string_view kCopyBack =
    "\tINSERT INTO todos (id, title, completed, due_at, content, sort_order, created_at, updated_at)\n"
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todo_trash WHERE id = ?";

constexpr std::string_view kRemoveEntry = "DELETE FROM todo_trash WHERE id = ?";

// Oldest first, a bounded number a statement, so that one purge never makes
// a large transaction (a cluster replicates each as one write set).
constexpr std::string_view kPurge = "DELETE FROM todo_trash WHERE deleted_at < ? ORDER BY deleted_at LIMIT ?";

// Reads a row of kListTrash or kLockEntry.
base::Result<domain::DeletedTodo> scanDeleted(sql::Rows& rows) {
  domain::DeletedTodo out;
  const sql::ScanFunc scan = [&](std::span<const sql::Dest> todo) {
    std::vector<sql::Dest> dests(todo.begin(), todo.end());
    dests.emplace_back(&out.deleted_at);
    dests.emplace_back(&out.deleted_by);
    return rows.Scan(dests);
  };
  auto todo = scanTodo(scan);
  if (!todo) return std::unexpected(todo.error());
  out.todo = std::move(*todo);
  return out;
}

}  // namespace

std::unique_ptr<TodoTrash> NewTodoTrash(sql::Db& db) { return std::make_unique<TodoTrash>(db); }

base::Status TodoTrash::EnsureSchema(const base::Context& ctx) {
  std::string collation;
  const sql::Dest dests[] = {&collation};
  // The collation is read from the server before the table is created, because it becomes part of
  // the CREATE statement.
  if (auto st = db_.QueryRow(ctx, kFindIDCollation, {}, dests); !st) return st;
  if (auto r = db_.Exec(ctx, createTrash(collation)); !r) return std::unexpected(r.error());
  return {};
}

base::Result<bool> TodoTrash::MoveToTrash(const base::Context& ctx, std::string_view id,
                                          const base::Instant& deleted_at, std::string_view deleted_by) {
  const sql::Param by_id[] = {id};
  // In the order of the placeholders: two in the SELECT list, then the id in WHERE. The column
  // holds no fraction of a second and MySQL would round one, so the time is brought to whole
  // seconds here.
  const sql::Param copy[] = {deleted_at.WholeSecondUTC(), deleted_by, id};
  bool deleted = false;
  const base::Status st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    // Until COMMIT a lost connection leaves nothing done.
    a.replayable = true;
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // An early return destroys `tx`, which rolls back and releases the lock.
    {
      // The inner scope destroys the result set before the next statement runs in the same
      // transaction.
      auto rows = tx->Query(ctx, kLockTodo, by_id);
      if (!rows) return std::unexpected(rows.error());
      deleted = rows->Next();
      if (auto err = rows->Err(); !err) return err;
    }
    if (!deleted) return {};
    if (auto r = tx->Exec(ctx, kCopyToTrash, copy); !r) return std::unexpected(r.error());
    if (auto r = tx->Exec(ctx, kDeleteTodo, by_id); !r) return std::unexpected(r.error());
    a.replayable = false;
    return tx->Commit(ctx);
  });
  if (!st) return std::unexpected(st.error());
  return deleted;
}

base::Status TodoTrash::VisitTrash(const base::Context& ctx, const base::Instant& since,
                                   const port::DeletedTodoVisitor& visit) {
  const sql::Param params[] = {since.WholeSecondUTC()};
  return db_.QueryEach(ctx, kListTrash, params, [&visit](sql::Rows& rows) -> base::Status {
    auto deleted = scanDeleted(rows);
    if (!deleted) return std::unexpected(deleted.error());
    // The entry lives only for this call, so a visitor has to copy or move out what it wants to
    // keep.
    return visit(*deleted);
  });
}

base::Result<domain::RestoreOutcome> TodoTrash::Restore(const base::Context& ctx, std::span<const std::string> ids,
                                                        const base::Instant& since) {
  // Compared in seconds, the precision of the stored time. With `oldest` 1000, an entry deleted at
  // 1000 can be restored and one deleted at 999 counts as missing.
  const int64_t oldest = since.WholeSecondUTC().UnixSeconds();
  domain::RestoreOutcome outcome;
  const base::Status st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    a.replayable = true;
    // A run that was rolled back may have filled the lists already; without the reset its ids
    // would be reported twice.
    outcome = {};
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // Row locks add up until the commit. An id given twice is restored the first time and then
    // listed as missing, since its entry is already gone within this transaction.
    for (const std::string& id : ids) {
      const sql::Param by_id[] = {std::string_view(id)};
      std::optional<domain::DeletedTodo> entry;
      {
        auto rows = tx->Query(ctx, kLockEntry, by_id);
        if (!rows) return std::unexpected(rows.error());
        if (rows->Next()) {
          auto deleted = scanDeleted(*rows);
          if (!deleted) return std::unexpected(deleted.error());
          entry = std::move(*deleted);
        }
        if (auto err = rows->Err(); !err) return err;
      }
      if (!entry || entry->deleted_at.UnixSeconds() < oldest) {
        outcome.missing.push_back(id);
        continue;
      }
      // A failed statement is undone alone; the transaction goes on.
      if (auto r = tx->Exec(ctx, kCopyBack, by_id); !r) {
        // Only a taken identifier is tolerated, and its entry stays in the trash. Another error
        // ends the closure and rolls back the entries restored before it too.
        if (!sql::IsServerError(r.error(), sql::kErrDupEntry)) return std::unexpected(r.error());
        outcome.taken.push_back(id);
        continue;
      }
      if (auto r = tx->Exec(ctx, kRemoveEntry, by_id); !r) return std::unexpected(r.error());
      outcome.restored.push_back(std::move(entry->todo));
    }
    // Running again after a commit that took effect would list the restored entries as missing.
    a.replayable = false;
    return tx->Commit(ctx);
  });
  if (!st) return std::unexpected(st.error());
  return outcome;
}

base::Result<uint64_t> TodoTrash::Purge(const base::Context& ctx, const base::Instant& before, std::size_t limit) {
  // The bound is exclusive: an entry deleted exactly at `before` stays.
  const sql::Param params[] = {before.WholeSecondUTC(), static_cast<int64_t>(limit)};
  uint64_t purged = 0;
  const base::Status st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    // Removing what is past the retention twice removes it once.
    a.replayable = true;
    auto r = db_.Exec(ctx, kPurge, params);
    if (!r) return std::unexpected(r.error());
    // Holds the count of the last run alone, not a sum over repeated runs.
    purged = *r;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return purged;
}

}  // namespace quorrel::infra::mysql
