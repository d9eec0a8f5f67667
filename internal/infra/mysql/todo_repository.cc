#include "internal/infra/mysql/todo_repository.h"

#include <array>

#include "internal/infra/mysql/retry.h"

namespace quorrel::infra::mysql {

namespace sql = platform::sql;

namespace {

constexpr std::string_view kFindAllTodos =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tORDER BY sort_order ASC, created_at DESC";

constexpr std::string_view kFindTodoByID =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tWHERE id = ?";

// A fingerprint of every column of every todo, computed by the server from
// the rows without sending them: the count, and the sum of a checksum of
// each row's text. A sum, not an exclusive or: a checksum is linear, so
// equal edits of two rows of one shape (two todos marked done at once)
// would cancel out of an exclusive or. Each text of variable length goes
// after its length, so that no two rows share a text.
constexpr std::string_view kListFingerprint =
    "\tSELECT CONCAT(COUNT(*), '-', IFNULL(SUM(CRC32(CONCAT_WS(',', LENGTH(id), id, LENGTH(title), title,\n"
    "\t\tIFNULL(completed, '-'), IFNULL(due_at, '-'), LENGTH(content), content, sort_order, created_at,\n"
    "\t\tupdated_at))), 0))\n"
    "\tFROM todos";

// The locking forms of the two queries, for conditional saves: the rows read
// stay locked until the transaction ends, so no other save changes them
// between the check and the write. Locking the whole list also keeps new
// rows out meanwhile (at the default isolation level, by gap locks).
constexpr std::string_view kLockTodoByID =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tWHERE id = ?\n"
    "\tFOR UPDATE";

constexpr std::string_view kLockAllTodos =
    "\tSELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tORDER BY sort_order ASC, created_at DESC\n"
    "\tFOR UPDATE";

// The update list leaves out `id` and `created_at`: an existing todo keeps
// the creation time first stored, whatever the record carries.
constexpr std::string_view kUpsertTodo =
    "\tINSERT INTO todos (id, title, completed, due_at, content, sort_order, created_at, updated_at)\n"
    "\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
    "\tON DUPLICATE KEY UPDATE\n"
    "\t\ttitle = VALUES(title),\n"
    "\t\tcompleted = VALUES(completed),\n"
    "\t\tdue_at = VALUES(due_at),\n"
    "\t\tcontent = VALUES(content),\n"
    "\t\tsort_order = VALUES(sort_order),\n"
    "\t\tupdated_at = VALUES(updated_at)";

// For a todo whose identifier the server minted: it must never replace a
// stored todo, so a taken identifier fails with a duplicate key (1062).
constexpr std::string_view kInsertTodo =
    "\tINSERT INTO todos (id, title, completed, due_at, content, sort_order, created_at, updated_at)\n"
    "\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kDeleteTodo = "DELETE FROM todos WHERE id = ?";

// Taken identifiers in a row after which a minted todo is not tried again.
// The generator's order of identifiers differs between processes, so each
// new one is taken with the chance that another process has used as large a
// share of the current second's 10,000: even at a half, 32 in a row happen
// once in four billion. Near the end of a crowded second the share nears
// all; the pauses of mintAgain then move on to later seconds.
constexpr int kMintAttempts = 32;

// The eight values of kUpsertTodo, in its column order. The due date goes as
// the client wrote it: the server decides whether it is a date.
std::array<sql::Param, 8> todoParams(const domain::Todo& todo) {
  return {std::string_view(todo.id),
          std::string_view(todo.title),
          todo.completed,
          todo.due_at ? sql::Param(std::string_view(*todo.due_at)) : sql::Param(nullptr),
          std::string_view(todo.content),
          todo.sort_order,
          // The DATETIME columns keep whole seconds. The fraction is dropped
          // here, so that every server stores the same second (MariaDB drops
          // it too, MySQL would round it).
          todo.created_at.WholeSecondUTC(),
          todo.updated_at.WholeSecondUTC()};
}

// Taken identifiers in a row after which minting pauses before each new one.
// A second's 10,000 identifiers run short when processes together mint
// nearly that many in it; pausing lets the clock reach a second with free
// ones, so that a crowded second slows creates instead of failing them.
constexpr int kCrowdedAfter = 4;

// A new identifier for a minted todo whose identifier was found taken for
// the `taken`-th time in a row; after kCrowdedAfter, once a pause has passed.
base::Result<std::string> mintAgain(const base::Context& ctx, const port::MintID& mint, int taken) {
  if (taken >= kCrowdedAfter) {
    if (auto slept = backOff(ctx, taken - kCrowdedAfter + 1); !slept) return std::unexpected(slept.error());
  }
  return mint(ctx);
}

// One attempt, within retry(), of a write of one todo: `statement`, until it
// loses its connection (its error then kept in `lost`: the write may have
// been committed), and from then on `check`, given that error, which finds
// out and writes only where that can't undo anything. Returns the affected
// rows of the write that took effect: the statement's, or those `check`
// returns (none when it finds the write done already).
template <class Check>
base::Result<uint64_t> writeOrCheck(sql::Db& db, const base::Context& ctx, std::string_view statement,
                                    std::span<const sql::Param> params, std::optional<base::Error>& lost,
                                    Check&& check) {
  if (lost) return check(*lost);
  auto r = db.Exec(ctx, statement, params);
  if (!r && sql::IsConnectionLost(r.error())) lost = r.error();
  return r;
}

// Runs `statement` in `tx` for every todo of `todos`, in order, as bulk
// executions.
base::Status execChunk(const base::Context& ctx, sql::Tx& tx, std::string_view statement,
                       std::span<const domain::Todo> todos) {
  std::vector<sql::Param> params;
  params.reserve(todos.size() * 8);
  for (const domain::Todo& todo : todos) {
    const auto one = todoParams(todo);
    params.insert(params.end(), one.begin(), one.end());
  }
  if (auto r = tx.ExecBatch(ctx, statement, params, 8); !r) return std::unexpected(r.error());
  return {};
}

// Runs kUpsertTodo in `tx` for every todo of a pass over the `part` of
// `todos`, a chunk at a time, so that no more than a chunk of the batch and
// its statement parameters is held at once.
base::Status upsertAll(const base::Context& ctx, sql::Tx& tx, port::TodoChunks& todos,
                       port::TodoChunks::Part part) {
  todos.Rewind(part);
  for (;;) {
    auto chunk = todos.Next(ctx);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    if (auto st = execChunk(ctx, tx, kUpsertTodo, *chunk); !st) return st;
  }
}

// Inserts the minted todos `todos` within `tx`, minting again for taken
// identifiers.
base::Status insertMinted(const base::Context& ctx, sql::Tx& tx, std::span<domain::Todo> todos,
                          const port::MintID& mint) {
  // Mostly no identifier is taken, and all go in at once; otherwise they are
  // undone and go in one by one, so that the taken ones are known.
  if (todos.size() > 1) {
    if (auto r = tx.Exec(ctx, "SAVEPOINT quorrel_minted"); !r) return std::unexpected(r.error());
    const base::Status all = execChunk(ctx, tx, kInsertTodo, todos);
    if (all) return {};
    if (!sql::IsServerError(all.error(), sql::kErrDupEntry)) return all;
    if (auto r = tx.Exec(ctx, "ROLLBACK TO SAVEPOINT quorrel_minted"); !r) return std::unexpected(r.error());
  }
  for (domain::Todo& todo : todos) {
    for (int attempt = 1;; ++attempt) {
      const auto params = todoParams(todo);
      auto r = tx.Exec(ctx, kInsertTodo, params);
      if (r) break;
      // A failed statement is undone alone; the transaction goes on.
      if (attempt == kMintAttempts || !sql::IsServerError(r.error(), sql::kErrDupEntry)) {
        return std::unexpected(r.error());
      }
      auto id = mintAgain(ctx, mint, attempt);
      if (!id) return std::unexpected(id.error());
      todo.id = std::move(*id);
    }
  }
  return {};
}

// Every todo of `rows`, in their order.
base::Result<std::vector<domain::Todo>> readTodos(sql::Rows& rows) {
  const sql::ScanFunc scan = [&rows](std::span<const sql::Dest> dests) { return rows.Scan(dests); };
  std::vector<domain::Todo> todos;
  while (rows.Next()) {
    auto todo = scanTodo(scan);
    if (!todo) return std::unexpected(todo.error());
    todos.push_back(std::move(*todo));
  }
  if (auto st = rows.Err(); !st) return std::unexpected(st.error());
  return todos;
}

// The todo with identifier `id` as `tx` sees it, or nullopt.
base::Result<std::optional<domain::Todo>> findIn(sql::Tx& tx, const base::Context& ctx, std::string_view text,
                                                 std::string_view id) {
  const sql::Param params[] = {id};
  auto rows = tx.Query(ctx, text, params);
  if (!rows) return std::unexpected(rows.error());
  auto todos = readTodos(*rows);
  if (!todos) return std::unexpected(todos.error());
  if (todos->empty()) return std::optional<domain::Todo>();
  return std::optional<domain::Todo>(std::move(todos->front()));
}

// Whether `stored` is the row that saving `sent` writes. The due date is left
// out: the server may store another form of it.
bool storedAsSent(const domain::Todo& stored, const domain::Todo& sent) {
  return stored.id == sent.id && stored.title == sent.title && stored.completed == sent.completed &&
         stored.content == sent.content && stored.sort_order == sent.sort_order &&
         stored.created_at.UnixSeconds() == sent.created_at.UnixSeconds() &&
         stored.updated_at.UnixSeconds() == sent.updated_at.UnixSeconds();
}

}  // namespace

std::unique_ptr<TodoRepository> NewTodoRepository(sql::Db& db) {
  return std::make_unique<TodoRepository>(db);
}

base::Result<domain::Todo> scanTodo(const sql::ScanFunc& scan) {
  domain::Todo todo;
  std::optional<base::Instant> due;
  const sql::Dest dests[] = {&todo.id,      &todo.title,      &todo.completed,  &due,
                             &todo.content, &todo.sort_order, &todo.created_at, &todo.updated_at};
  if (auto st = scan(dests); !st) return std::unexpected(st.error());
  if (due) {
    std::string text;
    base::AppendDate(text, due->ToCivil());
    todo.due_at = std::move(text);
  }
  return todo;
}

base::Result<std::vector<domain::Todo>> TodoRepository::FindAll(const base::Context& ctx) {
  auto rows = db_.Query(ctx, kFindAllTodos);
  if (!rows) return std::unexpected(rows.error());
  return readTodos(*rows);
}

base::Status TodoRepository::VisitAll(const base::Context& ctx, const port::TodoVisitor& visit) {
  return db_.QueryEach(ctx, kFindAllTodos, {}, [&visit](sql::Rows& rows) -> base::Status {
    const sql::ScanFunc scan = [&rows](std::span<const sql::Dest> dests) { return rows.Scan(dests); };
    auto todo = scanTodo(scan);
    if (!todo) return std::unexpected(todo.error());
    return visit(*todo);
  });
}

base::Result<port::ListVisit> TodoRepository::VisitAllIfChanged(const base::Context& ctx, std::string_view known,
                                                               const port::TodoVisitor& visit) {
  // One connection: the rows come from the fingerprint's snapshot (at the
  // default isolation level) or a later one, never from an older state of
  // another node of a cluster.
  auto tx = db_.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  port::ListVisit out;
  const sql::Dest dests[] = {&out.fingerprint};
  {
    auto rows = tx->Query(ctx, kListFingerprint);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Next()) {
      if (auto st = rows->Err(); !st) return std::unexpected(st.error());
      return std::unexpected(sql::ErrNoRows());
    }
    if (auto st = rows->Scan(dests); !st) return std::unexpected(st.error());
  }
  if (known.empty() || out.fingerprint != known) {
    auto rows = tx->Query(ctx, kFindAllTodos);
    if (!rows) return std::unexpected(rows.error());
    const sql::ScanFunc scan = [&rows](std::span<const sql::Dest> to) { return rows->Scan(to); };
    while (rows->Next()) {
      auto todo = scanTodo(scan);
      if (!todo) return std::unexpected(todo.error());
      if (auto st = visit(*todo); !st) return std::unexpected(st.error());
    }
    if (auto st = rows->Err(); !st) return std::unexpected(st.error());
    out.visited = true;
  }
  // It only read: its end gives the connection back.
  if (auto st = tx->Commit(ctx); !st) return std::unexpected(st.error());
  return out;
}

base::Result<std::optional<domain::Todo>> TodoRepository::FindByID(const base::Context& ctx,
                                                                   std::string_view id) {
  const sql::Param params[] = {id};
  const sql::ScanFunc scan = [&](std::span<const sql::Dest> dests) {
    return db_.QueryRow(ctx, kFindTodoByID, params, dests);
  };
  auto todo = scanTodo(scan);
  if (!todo) {
    if (base::Is(todo.error(), sql::ErrNoRows())) return std::optional<domain::Todo>();
    return std::unexpected(todo.error());
  }
  return std::optional<domain::Todo>(std::move(*todo));
}

base::Result<port::SaveEffect> TodoRepository::Save(const base::Context& ctx, const domain::Todo& todo) {
  const auto params = todoParams(todo);
  // It may have been committed, and another client's save of the todo
  // committed after it.
  std::optional<base::Error> lost;
  uint64_t affected = 0;
  const base::Status st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    a.replayable = true;
    auto r = writeOrCheck(db_, ctx, kUpsertTodo, params, lost,
                          [&](const base::Error& err) { return upsertUnlessNewer(ctx, todo, params, err); });
    if (!r) return std::unexpected(r.error());
    affected = *r;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // The upsert affects one row when it inserts, two when it updates and none
  // when the stored todo held these values already. (Connections never ask
  // for found rows to be counted instead, which would make an unchanged
  // update count one.)
  return affected == 1 ? port::SaveEffect::kInserted : port::SaveEffect::kUpdated;
}

namespace {

// upsertUnlessNewer's check and write, inside `tx`.
base::Result<uint64_t> upsertUnlessNewerIn(sql::Tx& tx, const base::Context& ctx, const domain::Todo& todo,
                                           std::span<const sql::Param> params, const base::Error& lost) {
  auto stored = findIn(tx, ctx, kLockTodoByID, todo.id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    domain::Todo saved = todo;
    saved.created_at = (*stored)->created_at;  // an update keeps the first creation time
    // Perhaps the lost upsert's own insert: not known to be one.
    if (storedAsSent(**stored, saved)) return 0;
    // A row newer than this save may be a save that came after the lost one.
    // (Two saves within one second are not told apart: the later one wins.)
    if ((*stored)->updated_at.UnixSeconds() > todo.updated_at.UnixSeconds()) return std::unexpected(lost);
  }
  return tx.Exec(ctx, kUpsertTodo, params);
}

}  // namespace

base::Result<uint64_t> TodoRepository::upsertUnlessNewer(const base::Context& ctx, const domain::Todo& todo,
                                                        std::span<const sql::Param> params,
                                                        const base::Error& lost) {
  auto tx = db_.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // An early return destroys `tx`, which rolls back and releases the lock.
  auto affected = upsertUnlessNewerIn(*tx, ctx, todo, params, lost);
  if (!affected) return std::unexpected(affected.error());
  if (auto st = tx->Commit(ctx); !st) return std::unexpected(st.error());
  return *affected;
}

base::Status TodoRepository::Save(const base::Context& ctx, domain::Todo& todo, const port::MintID& mint) {
  // An insert that lost its connection may have been committed with its
  // answer lost, and is then found stored as sent.
  std::optional<base::Error> lost;
  for (int attempt = 1;; ++attempt) {
    const auto params = todoParams(todo);
    const base::Status st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
      a.replayable = true;
      auto r = writeOrCheck(db_, ctx, kInsertTodo, params, lost,
                            [&](const base::Error& err) { return insertUnlessStored(ctx, todo, params, err); });
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (st || attempt == kMintAttempts || !sql::IsServerError(st.error(), sql::kErrDupEntry)) return st;
    lost.reset();
    auto id = mintAgain(ctx, mint, attempt);
    if (!id) return std::unexpected(id.error());
    todo.id = std::move(*id);
  }
}

base::Result<uint64_t> TodoRepository::insertUnlessStored(const base::Context& ctx, const domain::Todo& todo,
                                                         std::span<const sql::Param> params,
                                                         const base::Error& lost) {
  // One connection for the insert and the read, so that on a cluster the
  // read sees the row that took the identifier.
  auto tx = db_.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto inserted = tx->Exec(ctx, kInsertTodo, params);
  if (!inserted) {
    if (!sql::IsServerError(inserted.error(), sql::kErrDupEntry)) return std::unexpected(inserted.error());
    auto stored = findIn(*tx, ctx, kFindTodoByID, todo.id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(inserted.error());
    if (!storedAsSent(**stored, todo)) {
      // Created in the same second and saved since: this todo, its first
      // insert committed and then edited, which minting again would store
      // twice. Otherwise another process's todo took the identifier.
      const domain::Todo& row = **stored;
      const bool edited = row.created_at.UnixSeconds() == todo.created_at.UnixSeconds() &&
                          row.updated_at.UnixSeconds() > todo.updated_at.UnixSeconds();
      return std::unexpected(edited ? lost : inserted.error());
    }
  }
  if (auto st = tx->Commit(ctx); !st) return std::unexpected(st.error());
  return inserted ? *inserted : 0;
}

base::Status TodoRepository::SaveAll(const base::Context& ctx, port::TodoChunks& todos) {
  return saveAll(ctx, todos, nullptr, nullptr);
}

base::Status TodoRepository::SaveAll(const base::Context& ctx, port::TodoChunks& todos, const port::MintID& mint) {
  return saveAll(ctx, todos, &mint, nullptr);
}

base::Status TodoRepository::saveAll(const base::Context& ctx, port::TodoChunks& todos, const port::MintID* mint,
                                     const port::ListPrecondition* holds) {
  using Part = port::TodoChunks::Part;
  bool committing = false;
  const base::Status done = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    // A transaction whose connection is lost before COMMIT is rolled back.
    a.replayable = true;
    committing = false;
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // An early return destroys `tx`, which rolls the whole batch back and
    // releases the locks.
    if (holds) {
      auto rows = tx->Query(ctx, kLockAllTodos);
      if (!rows) return std::unexpected(rows.error());
      auto current = readTodos(*rows);
      if (!current) return std::unexpected(current.error());
      if (!(*holds)(*current)) return std::unexpected(domain::ErrPreconditionFailed());
    }
    // The client's todos go first: a minted todo then never has a todo of
    // its own batch written over it.
    if (auto st = upsertAll(ctx, *tx, todos, mint ? Part::kOwnIDs : Part::kAll); !st) return st;
    if (mint) {
      todos.Rewind(Part::kMintedIDs);
      for (;;) {
        auto chunk = todos.Next(ctx);
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->empty()) break;
        if (auto st = insertMinted(ctx, *tx, *chunk, *mint); !st) return st;
      }
    }
    // A COMMIT that lost its connection may have been committed, and other
    // clients' saves of the same todos after it, which running the batch
    // again would undo; minted todos would be inserted a second time, and
    // the check would see this very batch and refuse it.
    a.replayable = false;
    committing = true;
    return tx->Commit(ctx);
  });
  // A batch of the client's own todos whose COMMIT lost its connection runs
  // once more as a single save that lost its connection does: each todo
  // found stored as sent is done, one absent or no newer than the batch is
  // written, and one newer (perhaps saved after the lost COMMIT) fails the
  // batch, as in doubt.
  if (!done && committing && !mint && !holds && sql::IsConnectionLost(done.error())) {
    if (auto again = saveAllUnlessNewer(ctx, todos, done.error()); again) return {};
  }
  return done;
}

base::Status TodoRepository::saveAllUnlessNewer(const base::Context& ctx, port::TodoChunks& todos,
                                                const base::Error& lost) {
  return retry(db_, ctx, [&](Attempt& a) -> base::Status {
    a.replayable = true;
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    todos.Rewind(port::TodoChunks::Part::kAll);
    for (;;) {
      auto chunk = todos.Next(ctx);
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      for (const domain::Todo& todo : *chunk) {
        const auto params = todoParams(todo);
        if (auto r = upsertUnlessNewerIn(*tx, ctx, todo, params, lost); !r) return std::unexpected(r.error());
      }
    }
    a.replayable = false;
    return tx->Commit(ctx);
  });
}

base::Result<domain::Todo> TodoRepository::SaveIf(const base::Context& ctx, const domain::Todo& todo,
                                                  const port::TodoPrecondition& holds) {
  const auto params = todoParams(todo);
  domain::Todo stored;
  auto st = retry(db_, ctx, [&](Attempt& a) -> base::Status {
    // Until COMMIT a lost connection leaves nothing done; after it, the check
    // would see this very save and refuse it.
    a.replayable = true;
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // An early return destroys `tx`, which rolls back and releases the lock.
    auto current = findIn(*tx, ctx, kLockTodoByID, todo.id);
    if (!current) return std::unexpected(current.error());
    if (!holds(*current)) return std::unexpected(domain::ErrPreconditionFailed());
    if (auto r = tx->Exec(ctx, kUpsertTodo, params); !r) return std::unexpected(r.error());
    // The stored form (first creation time, the server's date and seconds),
    // read before the commit so that no later save can be read instead.
    auto after = findIn(*tx, ctx, kFindTodoByID, todo.id);
    if (!after) return std::unexpected(after.error());
    if (!after->has_value()) return std::unexpected(sql::ErrNoRows());
    stored = std::move(**after);
    a.replayable = false;
    return tx->Commit(ctx);
  });
  if (!st) return std::unexpected(st.error());
  return stored;
}

base::Status TodoRepository::SaveAllIf(const base::Context& ctx, port::TodoChunks& todos,
                                       const port::ListPrecondition& holds, const port::MintID& mint) {
  return saveAll(ctx, todos, mint ? &mint : nullptr, &holds);
}

base::Result<bool> TodoRepository::Delete(const base::Context& ctx, std::string_view id) {
  const sql::Param params[] = {id};
  uint64_t affected = 0;
  // Not replayable: a deletion whose connection was lost may have taken
  // effect, and running it again would answer that nothing was deleted.
  const base::Status st = retry(db_, ctx, [&](Attempt&) -> base::Status {
    auto r = db_.Exec(ctx, kDeleteTodo, params);
    if (!r) return std::unexpected(r.error());
    affected = *r;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return affected > 0;
}

}  // namespace quorrel::infra::mysql
