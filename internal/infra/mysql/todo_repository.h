#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/domain/todo.h"
#include "internal/infra/composition/todo_repository_with_schema.h"
#include "internal/platform/sql/sql.h"

namespace quorrel::infra::mysql {

// Todos in the MySQL table `todos` of the handle's database. Uses the shared
// connection pool `db`, which it neither owns nor closes; `db` must outlive
// it. Holds no other state, so any number of threads may share one instance.
//
// Every error is the MySQL client's or server's, returned unchanged: a due
// date the server can't read as a date, an over-long title or identifier
// under a strict SQL mode, a lost connection, or the context's error when the
// caller's context ends during a statement.
//
// Writes run again from their start, after a short random pause, when the
// server undid them: a deadlock victim or a transaction that lost a cluster's
// certification (1213), or a lock wait time-out (1205); 8 attempts at most.
// A write whose connection was lost runs once more on another connection
// when that can neither do it twice nor undo a newer write: a batch whose
// connection was lost before its COMMIT; a save of one todo that carries its
// own identifier, when the row is absent, no newer than the save, or already
// the save's; an insert of a minted identifier, when the row is absent or
// already the insert's (another process's todo under that identifier makes
// it try a new one). Otherwise the write may have taken effect, and been
// followed by another client's: a deletion, a batch whose COMMIT lost its
// connection, or a save or insert that finds another row, fail with the
// connection's error. Reads that lost their
// connection run once more (see sql::Db::Query), the unstored list only
// before its first row (sql::Db::QueryEach).
class TodoRepository final : public composition::TodoRepositoryWithSchema {
 public:
  explicit TodoRepository(platform::sql::Db& db) : db_(db) {}

  // Creates `todos` when it is missing, adds the `content` and `sort_order`
  // columns an older table lacks (keeping its rows), and makes `id` compare
  // exactly: binary, without padding, so that "abc", "ABC" and "abc " are
  // three todos. Fails with the server's error, for example when the user may
  // not alter tables; a column that already exists is not an error.
  [[nodiscard]] base::Status EnsureSchema(const base::Context& ctx) override;

  [[nodiscard]] base::Result<bool> Delete(const base::Context& ctx, std::string_view id) override;
  // Instants read back are in UTC with whole seconds.
  [[nodiscard]] base::Result<std::vector<domain::Todo>> FindAll(const base::Context& ctx) override;
  // Reads the rows as the server sends them, unstored, holding a connection
  // until the last one has been visited: `visit` should not wait.
  [[nodiscard]] base::Status VisitAll(const base::Context& ctx, const port::TodoVisitor& visit) override;
  // One read-only transaction: the fingerprint (computed by the server from
  // every column of every row, which it does not send), then, unless it is
  // `known`, the rows, read whole before the first is visited.
  [[nodiscard]] base::Result<port::ListVisit> VisitAllIfChanged(const base::Context& ctx, std::string_view known,
                                                               const port::TodoVisitor& visit) override;
  [[nodiscard]] base::Result<std::optional<domain::Todo>> FindByID(const base::Context& ctx,
                                                                   std::string_view id) override;
  // One statement, its affected rows telling an insert from an update.
  [[nodiscard]] base::Result<port::SaveEffect> Save(const base::Context& ctx, const domain::Todo& todo) override;
  // Inserts, never updates: a taken identifier fails with a duplicate key
  // (1062), and the todo is tried again under a new one. An insert that lost
  // its connection runs once more, and succeeds when it finds the todo
  // already stored as sent: the first one was committed, its answer lost.
  [[nodiscard]] base::Status Save(const base::Context& ctx, domain::Todo& todo, const port::MintID& mint) override;
  // One transaction, the todos sent a chunk at a time as bulk executions cut
  // to the server's max_allowed_packet: a failing todo rolls back those
  // before it, and the error is the one its own statement gives. A run again
  // from the start makes a new pass over the chunks.
  [[nodiscard]] base::Status SaveAll(const base::Context& ctx, port::TodoChunks& todos) override;
  // The same transaction, in two passes: the client's todos, then the minted
  // ones, inserted as the Save with `mint` inserts (a chunk that meets a
  // taken identifier is undone to a savepoint and goes in one by one).
  [[nodiscard]] base::Status SaveAll(const base::Context& ctx, port::TodoChunks& todos,
                                     const port::MintID& mint) override;
  // One transaction: a locking read of the todo ("SELECT ... FOR UPDATE"),
  // the check, the save and a read of what was stored, then the commit. A
  // deadlock victim runs again from its start, check included.
  [[nodiscard]] base::Result<domain::Todo> SaveIf(const base::Context& ctx, const domain::Todo& todo,
                                                  const port::TodoPrecondition& holds) override;
  // One transaction: a locking read of the whole list, the check and the
  // batch, then the commit; retried from its start like SaveAll.
  [[nodiscard]] base::Status SaveAllIf(const base::Context& ctx, port::TodoChunks& todos,
                                       const port::ListPrecondition& holds, const port::MintID& mint) override;

 private:
  // Runs one ALTER TABLE that adds a column; a column that exists already
  // (server error 1060) counts as success. Every other failure is returned.
  [[nodiscard]] base::Status addColumnIfMissing(const base::Context& ctx, std::string_view statement);
  // The binary, non-padding collation of utf8mb4 that this server offers.
  [[nodiscard]] base::Result<std::string> exactCollation(const base::Context& ctx);

  // The SaveAll and SaveAllIf: without `mint`, every todo is upserted; with
  // it, the client's todos are upserted and then the minted ones inserted;
  // with `holds`, only when it accepts the stored list, read under lock first.
  [[nodiscard]] base::Status saveAll(const base::Context& ctx, port::TodoChunks& todos, const port::MintID* mint,
                                     const port::ListPrecondition* holds);
  // Saves `todos` once more in one transaction, after a COMMIT of them lost
  // its connection (`lost`): each as upsertUnlessNewer does, the whole
  // failing with `lost` when one is found newer than sent.
  [[nodiscard]] base::Status saveAllUnlessNewer(const base::Context& ctx, port::TodoChunks& todos,
                                                const base::Error& lost);
  // Inserts `todo` (as `params`) in a transaction of its own, once an insert
  // of it failed with `lost`: a taken identifier counts as success when its
  // row is `todo` as sent; fails with `lost` when the row was created in the
  // same second and saved later (the first insert committed, and the todo
  // edited since), and with the duplicate key otherwise. Returns the rows
  // the insert affected: none when the todo was found stored.
  [[nodiscard]] base::Result<uint64_t> insertUnlessStored(const base::Context& ctx, const domain::Todo& todo,
                                                          std::span<const platform::sql::Param> params,
                                                          const base::Error& lost);
  // Upserts `todo` (as `params`) in a transaction of its own, once an upsert
  // of it failed with `lost`, under a lock on its row: done already when the
  // row is `todo` as saved; written when it is absent, or not newer than
  // `todo` (updated_at, in whole seconds); else, the first upsert perhaps
  // committed and followed by a newer save, fails with `lost`. Returns the
  // rows the upsert affected: none when the todo was found as saved.
  [[nodiscard]] base::Result<uint64_t> upsertUnlessNewer(const base::Context& ctx, const domain::Todo& todo,
                                                         std::span<const platform::sql::Param> params,
                                                         const base::Error& lost);

  platform::sql::Db& db_;
};

[[nodiscard]] std::unique_ptr<TodoRepository> NewTodoRepository(platform::sql::Db& db);

// Reads the current row of a todo query (id, title, completed, due_at,
// content, sort_order, created_at, updated_at) through `scan`. A present due
// date becomes its YYYY-MM-DD text. Fails with scan's error: a value the
// client can't convert, or, for a single-row query, ErrNoRows.
[[nodiscard]] base::Result<domain::Todo> scanTodo(const platform::sql::ScanFunc& scan);

}  // namespace quorrel::infra::mysql
