#include "internal/infra/mysql/todo_repository.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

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

constexpr std::string_view kDeleteTodo = "DELETE FROM todos WHERE id = ?";

// The eight values of kUpsertTodo, in its column order. The due date goes as
// the client wrote it: the server decides whether it is a date.
std::array<sql::Param, 8> todoParams(const domain::Todo& todo) {
  return {std::string_view(todo.id),
          std::string_view(todo.title),
          todo.completed,
          todo.due_at ? sql::Param(std::string_view(*todo.due_at)) : sql::Param(nullptr),
          std::string_view(todo.content),
          todo.sort_order,
          todo.created_at,
          todo.updated_at};
}

// InnoDB ends one of two deadlocked transactions (error 1213) and rolls it
// back; concurrent batches and saves of neighbouring or equal identifiers can
// meet this, and running the victim again from its start succeeds.
constexpr int kDeadlockAttempts = 5;

// Waits a short random time, longer after each attempt, so that the two
// sides of a deadlock don't meet again at once. Fails when `ctx` ends first.
base::Status backOff(const base::Context& ctx, int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 4 << attempt)(random));
  auto until = base::Context::Clock::now() + wait;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, ctx.token(), until, [] { return false; });
  return ctx.Err();
}

// Runs `once` until it succeeds, fails otherwise than by a deadlock, or has
// run kDeadlockAttempts times.
template <class F>
base::Status retryDeadlocks(const base::Context& ctx, F&& once) {
  for (int attempt = 1;; ++attempt) {
    base::Status st = once();
    if (st || attempt == kDeadlockAttempts || !sql::IsServerError(st.error(), sql::kErrLockDeadlock)) {
      return st;
    }
    if (auto slept = backOff(ctx, attempt); !slept) return slept;
  }
}

// Runs kUpsertTodo inside `tx` for every todo of `todos`, in list order. The
// client sends the parameters of a group of todos at a time, so that their
// copies (kept in `params`, reused between calls) stay small whatever the
// size of the batch.
base::Status upsertAll(sql::Tx& tx, const base::Context& ctx, std::span<const domain::Todo> todos,
                       std::vector<sql::Param>& params) {
  constexpr std::size_t kGroup = 16384;
  params.reserve(std::min(todos.size(), kGroup) * 8);
  for (std::size_t first = 0; first < todos.size(); first += kGroup) {
    params.clear();
    for (const domain::Todo& todo : todos.subspan(first, std::min(kGroup, todos.size() - first))) {
      const auto one = todoParams(todo);
      params.insert(params.end(), one.begin(), one.end());
    }
    if (auto r = tx.ExecBatch(ctx, kUpsertTodo, params, 8); !r) return std::unexpected(r.error());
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

base::Status TodoRepository::Save(const base::Context& ctx, const domain::Todo& todo) {
  const auto params = todoParams(todo);
  return retryDeadlocks(ctx, [&]() -> base::Status {
    if (auto r = db_.Exec(ctx, kUpsertTodo, params); !r) return std::unexpected(r.error());
    return {};
  });
}

base::Status TodoRepository::SaveAll(const base::Context& ctx, std::span<const domain::Todo> todos) {
  std::vector<sql::Param> params;
  return retryDeadlocks(ctx, [&]() -> base::Status {
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // An early return destroys `tx`, which rolls the whole batch back.
    if (auto st = upsertAll(*tx, ctx, todos, params); !st) return st;
    return tx->Commit(ctx);
  });
}

base::Result<domain::Todo> TodoRepository::SaveIf(const base::Context& ctx, const domain::Todo& todo,
                                                  const port::TodoPrecondition& holds) {
  const auto params = todoParams(todo);
  domain::Todo stored;
  auto st = retryDeadlocks(ctx, [&]() -> base::Status {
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
    return tx->Commit(ctx);
  });
  if (!st) return std::unexpected(st.error());
  return stored;
}

base::Status TodoRepository::SaveAllIf(const base::Context& ctx, std::span<const domain::Todo> todos,
                                       const port::ListPrecondition& holds) {
  std::vector<sql::Param> params;
  return retryDeadlocks(ctx, [&]() -> base::Status {
    auto tx = db_.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    // An early return destroys `tx`, which rolls back and releases the locks.
    std::vector<domain::Todo> current;
    {
      auto rows = tx->Query(ctx, kLockAllTodos);
      if (!rows) return std::unexpected(rows.error());
      auto read = readTodos(*rows);
      if (!read) return std::unexpected(read.error());
      current = std::move(*read);
    }
    if (!holds(current)) return std::unexpected(domain::ErrPreconditionFailed());
    if (auto st = upsertAll(*tx, ctx, todos, params); !st) return st;
    return tx->Commit(ctx);
  });
}

base::Result<bool> TodoRepository::Delete(const base::Context& ctx, std::string_view id) {
  const sql::Param params[] = {id};
  auto affected = db_.Exec(ctx, kDeleteTodo, params);
  if (!affected) return std::unexpected(affected.error());
  return *affected > 0;
}

}  // namespace quorrel::infra::mysql
