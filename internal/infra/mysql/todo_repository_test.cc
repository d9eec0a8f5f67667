#include "internal/infra/mysql/todo_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/scope_exit.h"
#include "internal/port/testing/fakes.h"
#include "internal/platform/sql/testing/relay.h"
#include "internal/platform/sql/testing/test_database.h"

namespace quorrel::infra::mysql {
namespace {

namespace sql = platform::sql;
using namespace std::chrono_literals;
using domain::Todo;

constexpr int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

base::Context background() { return base::Context::Background(); }

base::Instant utc(int64_t seconds) { return base::Instant::FromUnix(seconds, 0); }

// Saves `t` through `repo` under its own identifier, whatever the save did.
base::Status save(TodoRepository& repo, const Todo& t) {
  auto effect = repo.Save(background(), t);
  if (!effect) return std::unexpected(effect.error());
  return {};
}

// Saves `batch` through `repo` as a batch handed over `chunk_size` todos at a
// time.
base::Status saveAll(TodoRepository& repo, std::vector<Todo> batch, std::size_t chunk_size = 2) {
  port::testing::FakeTodoChunks chunks(std::move(batch), {}, chunk_size);
  return repo.SaveAll(background(), chunks);
}

// Saves `batch`, whose todos at the positions `minted` have minted
// identifiers, through `repo` two todos at a time; `batch` then holds the
// identifiers stored.
base::Status saveMinted(TodoRepository& repo, std::vector<Todo>& batch, std::vector<std::size_t> minted,
                        const port::MintID& mint) {
  port::testing::FakeTodoChunks chunks(batch, std::move(minted));
  const base::Status st = repo.SaveAll(background(), chunks, mint);
  batch = chunks.todos;
  return st;
}

class TodoRepositoryTest : public sql::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = test_db_->Open({.max_open = 16, .max_idle = 16});
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    repo_ = NewTodoRepository(*db_);
  }

  void exec(std::string_view text) {
    const auto r = db_->Exec(background(), text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
  }

  void ensureSchema() {
    const base::Status st = repo_->EnsureSchema(background());
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  std::string idCollation() {
    std::string collation;
    const sql::Dest dests[] = {&collation};
    const auto st = db_->QueryRow(background(),
                                  "SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE "
                                  "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'todos' AND COLUMN_NAME = 'id'",
                                  {}, dests);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return collation;
  }

  std::vector<Todo> findAll() {
    auto todos = repo_->FindAll(background());
    EXPECT_TRUE(todos.has_value()) << todos.error().text();
    return todos ? *todos : std::vector<Todo>{};
  }

  std::unique_ptr<sql::Db> db_;
  std::unique_ptr<TodoRepository> repo_;
};

// A todo as read back: instants in UTC, whole seconds.
Todo todo(std::string id, std::string title, int64_t sort_order = 0, int64_t created = kMay1) {
  return Todo{.id = std::move(id),
              .title = std::move(title),
              .sort_order = sort_order,
              .created_at = utc(created),
              .updated_at = utc(created)};
}

TEST_F(TodoRepositoryTest, EnsureSchemaCreatesTheTableOnce) {
  ensureSchema();
  ensureSchema();  // running again changes nothing and reports no duplicate column
  int64_t columns = 0;
  const sql::Dest dests[] = {&columns};
  ASSERT_TRUE(db_->QueryRow(background(),
                            "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                            "AND TABLE_NAME = 'todos'",
                            {}, dests)
                  .has_value());
  EXPECT_EQ(columns, 8);
  EXPECT_EQ(idCollation(), "utf8mb4_nopad_bin");  // MariaDB's exact collation
  EXPECT_TRUE(findAll().empty());
}

TEST_F(TodoRepositoryTest, EnsureSchemaMigratesAnOldTableKeepingItsRows) {
  exec(
      "CREATE TABLE todos (id VARCHAR(64) PRIMARY KEY, title VARCHAR(255) NOT NULL, completed BOOLEAN "
      "DEFAULT FALSE, due_at DATE, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)");
  exec(
      "INSERT INTO todos VALUES ('abc', 'old', 1, '2024-06-01', '2024-05-01 00:00:00', '2024-05-02 "
      "00:00:00'),"
      " ('b', 'older', 0, NULL, '2024-04-01 00:00:00', '2024-04-01 00:00:00')");
  EXPECT_EQ(idCollation(), "utf8mb4_general_ci");

  ensureSchema();

  Todo abc = todo("abc", "old");
  abc.completed = true;
  abc.due_at = "2024-06-01";
  abc.updated_at = utc(kMay1 + 86400);
  const Todo b = todo("b", "older", 0, kMay1 - 30 * 86400);
  EXPECT_EQ(findAll(), (std::vector<Todo>{abc, b}));
  EXPECT_EQ(idCollation(), "utf8mb4_nopad_bin");
  // Now identifiers that differ in case or trailing blanks are different todos.
  ASSERT_TRUE(repo_->Save(background(), todo("ABC", "upper")).has_value());
  ASSERT_TRUE(repo_->Save(background(), todo("abc ", "padded")).has_value());
  EXPECT_EQ(findAll().size(), 4u);
}

TEST_F(TodoRepositoryTest, EnsureSchemaFailsForAUserWhoMayNotAlterTables) {
  ensureSchema();
  const std::string user = "q" + test_db_->name().substr(test_db_->name().size() - 20);
  const auto admin = [&](const std::string& text) {
    const auto r = test_db_->admin().Exec(background(), text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
  };
  admin("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'");
  const base::ScopeExit drop_user([&] { admin("DROP USER '" + user + "'@'%'"); });
  admin("GRANT SELECT, INSERT, UPDATE, DELETE, CREATE ON `" + test_db_->name() + "`.* TO '" + user + "'@'%'");

  auto db = sql::Db::Open(test_db_->DSNForUser(user, "pw"));
  ASSERT_TRUE(db.has_value());
  const base::Status st = NewTodoRepository(**db)->EnsureSchema(background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(sql::IsServerError(st.error(), 1142)) << st.error().text();
  EXPECT_EQ(st.error().text().rfind("Error 1142 (42000): ALTER command denied to user", 0), 0u)
      << st.error().text();
}

TEST_F(TodoRepositoryTest, IdentifiersCompareExactly) {
  ensureSchema();
  for (const char* id : {"abc", "ABC", "abc "}) {
    ASSERT_TRUE(repo_->Save(background(), todo(id, std::string("title of ") + id)).has_value());
  }
  EXPECT_EQ(findAll().size(), 3u);
  for (const char* id : {"abc", "ABC", "abc "}) {
    SCOPED_TRACE(testing::PrintToString(id));
    const auto got = repo_->FindByID(background(), id);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->id, id);
    EXPECT_EQ((*got)->title, std::string("title of ") + id);
  }
  const auto none = repo_->FindByID(background(), "abc  ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(TodoRepositoryTest, SavedTodosReadBackInUTCWholeSeconds) {
  ensureSchema();
  // Saved with a local zone (+05:30) and a fraction.
  const base::Instant local = base::Instant::FromUnix(kMay1 + 3600, 987654321, 19800);
  const std::vector<Todo> saved = {
      Todo{.id = "unicode",
           .title = "caf\u00e9 \u2615 \U0001F600 \u65e5\u672c",
           .completed = true,
           .due_at = "2024-02-29",
           .content = std::string(20000, 'c') + "\u00e9",
           .sort_order = -5,
           .created_at = local,
           .updated_at = local},
      Todo{.id = std::string(64, 'i'),
           .title = std::string(255, 'x'),
           .sort_order = 1,
           .created_at = local,
           .updated_at = local},
      Todo{.id = "wide",
           .title =
               [] {
                 std::string t;
                 for (int i = 0; i < 255; ++i) t += "\u00e9";
                 return t;
               }(),
           .sort_order = 2,
           .created_at = local,
           .updated_at = local},
  };
  for (const Todo& t : saved) {
    const auto st = repo_->Save(background(), t);
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  const std::vector<Todo> got = findAll();
  ASSERT_EQ(got.size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(saved[i].id);
    EXPECT_EQ(got[i].title, saved[i].title);
    EXPECT_EQ(got[i].due_at, saved[i].due_at);
    EXPECT_EQ(got[i].content, saved[i].content);
    EXPECT_EQ(got[i].completed, saved[i].completed);
    for (const base::Instant& t : {got[i].created_at, got[i].updated_at}) {
      EXPECT_EQ(t.OffsetSeconds(), 0);
      EXPECT_EQ(t.Nanos(), 0);
      // The server cuts or rounds the fraction, as it is set to.
      EXPECT_TRUE(t.UnixSeconds() == local.UnixSeconds() || t.UnixSeconds() == local.UnixSeconds() + 1);
    }
  }
  const auto one = repo_->FindByID(background(), "unicode");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ(**one, got[0]);
}

TEST_F(TodoRepositoryTest, UpdateKeepsTheCreationTime) {
  ensureSchema();
  Todo first = todo("t1", "first", 1, kMay1);
  first.due_at = "2024-05-10";
  first.content = "notes";
  ASSERT_TRUE(repo_->Save(background(), first).has_value());

  Todo second = todo("t1", "second", 7, kMay1 + 500);
  second.completed = true;
  second.updated_at = utc(kMay1 + 600);
  ASSERT_TRUE(repo_->Save(background(), second).has_value());

  Todo want = second;
  want.created_at = first.created_at;
  EXPECT_EQ(findAll(), std::vector<Todo>{want});
}

// The save's one statement tells whether it inserted: only then is the row
// known to be the todo as sent, creation time included.
TEST_F(TodoRepositoryTest, SaveTellsAnInsertFromAnUpdate) {
  ensureSchema();
  const Todo first = todo("t", "first", 1, kMay1);
  Todo edited = todo("t", "edited", 1, kMay1 + 500);
  edited.updated_at = utc(kMay1 + 600);
  struct Case {
    std::string_view name;
    Todo todo;
    port::SaveEffect want;
  };
  const Case cases[] = {
      {"new", first, port::SaveEffect::kInserted},
      {"changed", edited, port::SaveEffect::kUpdated},
      {"the same values again", edited, port::SaveEffect::kUpdated},
      {"another new one", todo("u", "other", 2, kMay1), port::SaveEffect::kInserted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = repo_->Save(background(), c.todo);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(TodoRepositoryTest, FindAllOrdersBySortOrderThenNewestFirst) {
  ensureSchema();
  const std::vector<Todo> saved = {todo("a", "a", 2, kMay1), todo("b", "b", 1, kMay1),
                                   todo("c", "c", 2, kMay1 + 10), todo("d", "d", -1, kMay1)};
  for (const Todo& t : saved) ASSERT_TRUE(repo_->Save(background(), t).has_value());
  std::vector<std::string> ids;
  for (const Todo& t : findAll()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "c", "a"}));
}

// The rows arrive unstored: a visitor that stops early leaves a connection
// with rows still on their way, which must not be used again as it is.
TEST_F(TodoRepositoryTest, VisitAllStopsAtTheVisitorsErrorAndLeavesThePoolUsable) {
  ensureSchema();
  std::vector<Todo> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back(todo("v" + std::to_string(i), std::string(200, 't'), i + 1));
  ASSERT_TRUE(saveAll(*repo_, batch, 4096).has_value());

  int visited = 0;
  const base::Error stop(std::make_error_code(std::errc::operation_canceled), "enough");
  const base::Status st = repo_->VisitAll(background(), [&](Todo& t) -> base::Status {
    EXPECT_EQ(t, batch[static_cast<size_t>(visited)]);
    if (++visited == 3) return std::unexpected(stop);
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "enough");
  EXPECT_EQ(visited, 3);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(findAll().size(), batch.size());
}

// The fingerprint that spares a reader of the list its rows: the same while
// the list is, and another after any change of any column by any writer,
// two rows edited alike at once included.
TEST_F(TodoRepositoryTest, TheListsFingerprintChangesWithEveryChangeOfTheList) {
  ensureSchema();
  ASSERT_TRUE(repo_->Save(background(), todo("a", "a", 1)).has_value());
  ASSERT_TRUE(repo_->Save(background(), todo("b", "b", 2)).has_value());
  std::size_t visits = 0;
  const auto visit = [&](std::string_view known) {
    visits = 0;
    auto r = repo_->VisitAllIfChanged(background(), known, [&](Todo&) -> base::Status {
      ++visits;
      return {};
    });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : port::ListVisit{};
  };
  const port::ListVisit first = visit("");
  EXPECT_TRUE(first.visited);
  EXPECT_EQ(visits, 2u);
  ASSERT_FALSE(first.fingerprint.empty());
  const port::ListVisit same = visit(first.fingerprint);
  EXPECT_FALSE(same.visited);
  EXPECT_EQ(visits, 0u);
  EXPECT_EQ(same.fingerprint, first.fingerprint);
  EXPECT_TRUE(visit("another").visited);

  const std::string_view changes[] = {
      "UPDATE todos SET title = 'A' WHERE id = 'a'",
      "UPDATE todos SET completed = TRUE WHERE id IN ('a', 'b')",
      "UPDATE todos SET due_at = '2024-06-01' WHERE id = 'a'",
      "UPDATE todos SET due_at = NULL WHERE id = 'a'",
      "UPDATE todos SET content = 'more' WHERE id = 'b'",
      "UPDATE todos SET sort_order = 3 WHERE id = 'a'",
      "UPDATE todos SET created_at = created_at + INTERVAL 1 SECOND WHERE id = 'b'",
      "UPDATE todos SET updated_at = updated_at + INTERVAL 1 SECOND WHERE id = 'b'",
      "INSERT INTO todos (id, title, content, created_at, updated_at) VALUES ('c', 'c', '', NOW(), NOW())",
      "DELETE FROM todos WHERE id = 'c'",
      "UPDATE todos SET id = 'c' WHERE id = 'b'",
      "DELETE FROM todos",
  };
  std::string known = first.fingerprint;
  for (const std::string_view change : changes) {
    SCOPED_TRACE(change);
    exec(change);
    const port::ListVisit after = visit(known);
    EXPECT_TRUE(after.visited);
    EXPECT_NE(after.fingerprint, known);
    EXPECT_EQ(visits, findAll().size());
    known = after.fingerprint;
  }
}

TEST_F(TodoRepositoryTest, SaveAllIsAllOrNothing) {
  ensureSchema();
  const Todo kept = todo("kept", "as it was", 5);
  ASSERT_TRUE(repo_->Save(background(), kept).has_value());

  Todo changed = kept;
  changed.title = "changed";
  Todo bad = todo("bad", "bad date");
  bad.due_at = "2024-13-01";
  const std::vector<Todo> batch = {todo("n1", "new"), changed, bad, todo("n2", "new too")};
  const base::Status st = saveAll(*repo_, batch);
  ASSERT_FALSE(st.has_value());
  // The error of the failing statement itself, whose only row is row 1.
  EXPECT_EQ(st.error().text(), "Error 1292 (22007): Incorrect date value: '2024-13-01' for column `" +
                                   test_db_->name() + "`.`todos`.`due_at` at row 1");
  EXPECT_EQ(findAll(), std::vector<Todo>{kept});

  const std::vector<Todo> good = {todo("n1", "new", 1), changed};
  ASSERT_TRUE(saveAll(*repo_, good).has_value());
  EXPECT_EQ(findAll(), (std::vector<Todo>{good[0], changed}));
  EXPECT_TRUE(saveAll(*repo_, {}).has_value());
}

// A batch larger than the server's max_allowed_packet (16 MiB by default)
// travels in chunks, each in bulk executions, of one transaction: stored
// whole, or, when its very last todo fails, not at all.
TEST_F(TodoRepositoryTest, SaveAllStoresBatchesLargerThanOnePacket) {
  ensureSchema();
  constexpr int kTodos = 100000;
  std::vector<Todo> batch;
  batch.reserve(kTodos);
  for (int i = 0; i < kTodos; ++i) {
    Todo t = todo("large-" + std::to_string(i), "a title of about forty-five characters #" + std::to_string(i),
                  i + 1);
    t.content = std::string(200, 'n');
    t.due_at = "2024-06-01";
    batch.push_back(std::move(t));
  }
  batch.back().due_at = "2024-13-01";
  const base::Status failed = saveAll(*repo_, batch, 4096);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("Error 1292 (22007): Incorrect date value: '2024-13-01'"))
      << failed.error().text();
  EXPECT_TRUE(findAll().empty());

  batch.back().due_at = "2024-06-01";
  const base::Status st = saveAll(*repo_, batch, 4096);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const std::vector<Todo> got = findAll();
  ASSERT_EQ(got.size(), batch.size());
  EXPECT_EQ(got.front(), batch.front());
  EXPECT_EQ(got.back(), batch.back());
}

TEST_F(TodoRepositoryTest, DeleteAndFindUnknownAreNotErrors) {
  ensureSchema();
  ASSERT_TRUE(repo_->Save(background(), todo("x", "x")).has_value());
  for (const bool want : {true, false}) {
    const auto deleted = repo_->Delete(background(), "x");
    ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
    EXPECT_EQ(*deleted, want);
  }
  const auto none = repo_->FindByID(background(), "x");
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
}

TEST_F(TodoRepositoryTest, RowsTheClientCannotReadFailTheRead) {
  ensureSchema();
  exec(
      "INSERT INTO todos VALUES ('zero', 't', 0, '0000-00-00', '', 0, '2024-05-01 00:00:00', "
      "'2024-05-01 00:00:00')");
  const auto zero = repo_->FindByID(background(), "zero");
  ASSERT_TRUE(zero.has_value() && zero->has_value());
  EXPECT_EQ((*zero)->due_at, "0001-01-01");

  exec("INSERT INTO todos VALUES ('two', 't', 2, NULL, '', 1, '2024-05-01 00:00:00', '2024-05-01 00:00:00')");
  const auto all = repo_->FindAll(background());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(
      all.error().text(),
      "sql: Scan error on column index 2, name \"completed\": sql/driver: couldn't convert 2 into type bool");
}

// A statement that waits (here on a row lock) ends with the caller's context;
// the repository goes on working afterwards.
TEST_F(TodoRepositoryTest, ContextEndsAWaitingStatement) {
  ensureSchema();
  ASSERT_TRUE(repo_->Save(background(), todo("locked", "v1")).has_value());
  auto tx = db_->Begin(background());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(background(), "UPDATE todos SET title = 'tx' WHERE id = 'locked'").has_value());

  const base::CancelScope scope(300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto st = repo_->Save(scope.ctx(), todo("locked", "v2"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  tx = std::unexpected(base::Internal("rolled back"));
  ASSERT_TRUE(repo_->Save(background(), todo("after", "after")).has_value());
  const auto got = repo_->FindByID(background(), "after");
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "" : got.error().text());
}

// InnoDB ends one side of a deadlock with error 1213; when that side is a
// batch, the repository runs the whole batch again and it succeeds.
TEST_F(TodoRepositoryTest, SaveAllRunsADeadlockVictimAgain) {
  ensureSchema();
  for (const char* id : {"a", "b", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}) {
    ASSERT_TRUE(repo_->Save(background(), todo(id, "before")).has_value());
  }
  const std::vector<Todo> batch = {todo("a", "batch"), todo("b", "batch")};
  base::Status saved = std::unexpected(base::Internal("not run"));
  std::jthread saver;  // joined after `other` has ended, on every path
  // The other side changes more rows, so InnoDB picks the batch as victim.
  auto other = db_->Begin(background());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->Exec(background(), "UPDATE todos SET title = 'other' WHERE id LIKE 'p%'").has_value());
  ASSERT_TRUE(other->Exec(background(), "UPDATE todos SET title = 'other' WHERE id = 'b'").has_value());

  saver = std::jthread([&] { saved = saveAll(*repo_, batch); });

  // Once the batch holds "a" and waits for "b", taking "a" closes the cycle.
  ASSERT_NE(test_db_->WaitForLockWait("%INSERT INTO todos%"), 0) << "the batch never waited";
  const auto taken = other->Exec(background(), "UPDATE todos SET title = 'other' WHERE id = 'a'");
  ASSERT_TRUE(taken.has_value()) << taken.error().text();
  ASSERT_TRUE(other->Commit(background()).has_value());
  saver.join();

  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_GE(db_->Retries(sql::Retry::kConflict), 1u);
  EXPECT_GE(sql::testing::StatementsEnded(*db_, "error", sql::kErrLockDeadlock), 1u);
  for (const char* id : {"a", "b"}) {
    const auto got = repo_->FindByID(background(), id);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->title, "batch");
  }
}

// Concurrent batches of new todos with neighbouring keys, and concurrent
// saves of the same few identifiers: every call succeeds and nothing is lost.
TEST_F(TodoRepositoryTest, ConcurrentWritesLoseNothing) {
  ensureSchema();
  constexpr int kThreads = 8;
  constexpr int kBatches = 6;
  constexpr int kBatchSize = 20;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&, w] {
        for (int b = 0; b < kBatches; ++b) {
          std::vector<Todo> batch;
          for (int i = 0; i < kBatchSize; ++i) {
            // Neighbouring keys come from different threads, as time-based
            // identifiers minted at once do.
            batch.push_back(
                todo(std::to_string(b) + "-" + std::to_string(100 + i) + "-" + std::to_string(w), "t", i));
          }
          if (auto st = saveAll(*repo_, batch); !st) {
            ++failures;
            ADD_FAILURE() << st.error().text();
          }
          if (auto st =
                  repo_->Save(background(), todo("shared-" + std::to_string(b % 3), "w" + std::to_string(w)));
              !st) {
            ++failures;
            ADD_FAILURE() << st.error().text();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(findAll().size(), static_cast<size_t>(kThreads * kBatches * kBatchSize + 3));
}

// Mints "<prefix>1", "<prefix>2", ... and remembers what it gave.
struct Minter {
  std::string prefix;
  std::vector<std::string> given{};
  port::MintID Fn() {
    return [this](const base::Context&) -> base::Result<std::string> {
      given.push_back(prefix + std::to_string(given.size() + 1));
      return given.back();
    };
  }
};

// A todo whose identifier the server minted never replaces a stored todo:
// it is stored under a new identifier, which the caller gets back.
TEST_F(TodoRepositoryTest, MintedTodoTakesAFreshIdentifierInsteadOfReplacing) {
  ensureSchema();
  const Todo theirs = todo("taken", "theirs", 1);
  ASSERT_TRUE(repo_->Save(background(), theirs).has_value());
  ASSERT_TRUE(repo_->Save(background(), todo("fresh-1", "theirs too", 2)).has_value());

  Minter mint{.prefix = "fresh-"};
  Todo mine = todo("taken", "mine", 3);
  const base::Status st = repo_->Save(background(), mine, mint.Fn());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(mine.id, "fresh-2");
  EXPECT_EQ(findAll(), (std::vector<Todo>{theirs, todo("fresh-1", "theirs too", 2), mine}));

  // Only taken identifiers: it gives up with the duplicate key, storing nothing.
  Todo stuck = todo("taken", "stuck");
  const auto always_taken = [](const base::Context&) -> base::Result<std::string> { return "taken"; };
  const base::Status gave_up = repo_->Save(background(), stuck, always_taken);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(sql::IsServerError(gave_up.error(), 1062)) << gave_up.error().text();
  // A failing generator fails the save.
  const auto broken = [](const base::Context&) -> base::Result<std::string> {
    return std::unexpected(base::Internal("no clock"));
  };
  const base::Status failed = repo_->Save(background(), stuck, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no clock");
  EXPECT_EQ(findAll().size(), 3u);
}

// In a batch, minted todos go in as new todos whatever they collide with
// (stored todos, each other's new identifiers, a todo of the same batch),
// and the batch stays all or nothing.
TEST_F(TodoRepositoryTest, BatchStoresMintedTodosUnderFreeIdentifiersAllOrNothing) {
  ensureSchema();
  const std::vector<Todo> before = {todo("m1", "stored m1", 1), todo("m3", "stored m3", 1), todo("n1", "stored n1", 1),
                                    todo("c1", "stored c1", 1)};
  ASSERT_TRUE(saveAll(*repo_, before).has_value());

  const std::vector<Todo> shape = {todo("c1", "client c1", 2), todo("m1", "minted a", 3), todo("m2", "minted b", 4),
                                   todo("c2", "client c2", 5), todo("m3", "minted c", 6), todo("c2", "minted d", 7)};
  const std::vector<std::size_t> minted = {1, 2, 4, 5};
  {
    // A bad date in a minted todo after the collisions: nothing is stored.
    std::vector<Todo> batch = shape;
    batch[5].due_at = "2024-13-01";
    Minter mint{.prefix = "n"};
    const base::Status st = saveMinted(*repo_, batch, minted, mint.Fn());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(sql::IsServerError(st.error(), 1292)) << st.error().text();
    EXPECT_EQ(findAll().size(), before.size());
    const auto c1 = repo_->FindByID(background(), "c1");
    ASSERT_TRUE(c1.has_value() && c1->has_value());
    EXPECT_EQ((*c1)->title, "stored c1");
  }
  std::vector<Todo> batch = shape;
  Minter mint{.prefix = "n"};
  const base::Status st = saveMinted(*repo_, batch, minted, mint.Fn());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // m1 and m3 were stored, and so was n1, the first new one; c2 is the
  // client's, which goes first.
  EXPECT_EQ(batch[0].id, "c1");
  EXPECT_EQ(batch[1].id, "n2");
  EXPECT_EQ(batch[2].id, "m2");
  EXPECT_EQ(batch[3].id, "c2");
  EXPECT_EQ(batch[4].id, "n3");
  EXPECT_EQ(batch[5].id, "n4");
  std::map<std::string, std::string> titles;
  for (const Todo& t : findAll()) titles[t.id] = t.title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"m1", "stored m1"},
                                                        {"m3", "stored m3"},
                                                        {"n1", "stored n1"},
                                                        {"c1", "client c1"},
                                                        {"c2", "client c2"},
                                                        {"n2", "minted a"},
                                                        {"m2", "minted b"},
                                                        {"n3", "minted c"},
                                                        {"n4", "minted d"}}));
}

// A conditional batch checks the stored list first, and stores its minted
// todos as any batch does: never over a stored todo.
TEST_F(TodoRepositoryTest, ConditionalBatchChecksTheListAndNeverReplacesWithAMintedTodo) {
  ensureSchema();
  ASSERT_TRUE(saveAll(*repo_, {todo("m1", "stored m1", 1)}).has_value());
  const auto titles = [&] {
    std::map<std::string, std::string> out;
    for (const Todo& t : findAll()) out[t.id] = t.title;
    return out;
  };
  const std::vector<Todo> batch = {todo("c1", "client c1", 2), todo("m1", "minted", 3)};
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    port::testing::FakeTodoChunks chunks(batch, {1});
    Minter mint{.prefix = "n"};
    std::vector<std::string> seen;
    const base::Status st = repo_->SaveAllIf(
        background(), chunks,
        [&](std::span<const Todo> stored) {
          for (const Todo& t : stored) seen.push_back(t.id);
          return accept;
        },
        mint.Fn());
    EXPECT_EQ(seen, std::vector<std::string>{"m1"});
    if (!accept) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), domain::ErrPreconditionFailed()));
      EXPECT_EQ(titles(), (std::map<std::string, std::string>{{"m1", "stored m1"}}));
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(titles(),
              (std::map<std::string, std::string>{{"m1", "stored m1"}, {"c1", "client c1"}, {"n1", "minted"}}));
  }
}

// Threads that all mint the same identifiers, one by one and in batches:
// every save succeeds and every todo is stored once.
TEST_F(TodoRepositoryTest, ConcurrentMintedSavesCollideWithoutLoss) {
  ensureSchema();
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  constexpr int kBatch = 10;
  std::atomic<int> next{0};
  const port::MintID mint = [&](const base::Context&) -> base::Result<std::string> {
    return "again-" + std::to_string(next++);
  };
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kThreads; ++w) {
      threads.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          // The same identifiers in every thread.
          Todo one = todo("one-" + std::to_string(r), "w" + std::to_string(w) + " one " + std::to_string(r));
          std::vector<Todo> batch;
          std::vector<std::size_t> minted;
          for (int i = 0; i < kBatch; ++i) {
            batch.push_back(todo("b-" + std::to_string(r) + "-" + std::to_string(i),
                                 "w" + std::to_string(w) + " batch " + std::to_string(r) + "-" + std::to_string(i)));
            minted.push_back(static_cast<std::size_t>(i));
          }
          if (auto st = repo_->Save(background(), one, mint); !st) {
            ++failures;
            ADD_FAILURE() << st.error().text();
          }
          if (auto st = saveMinted(*repo_, batch, minted, mint); !st) {
            ++failures;
            ADD_FAILURE() << st.error().text();
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> titles;
  for (const Todo& t : findAll()) titles.insert(t.title);
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(kThreads * kRounds * (kBatch + 1)));
}

// A write waits for a row lock that another transaction holds, and its
// connection is killed meanwhile. It runs again, on another connection, in a
// way that cannot do it twice: the upserts and the uncommitted transactions
// as they are, the create by telling its own row from another's.
TEST_F(TodoRepositoryTest, AWriteWhoseConnectionIsKilledRunsAgain) {
  ensureSchema();
  Minter mint{.prefix = "fresh-"};
  struct Case {
    const char* name;
    std::function<base::Status(const std::string& id, const std::string& title)> write;
  };
  const Case cases[] = {
      {"save by identifier", [&](const std::string& id, const std::string& title) {
         return save(*repo_, todo(id, title));
       }},
      {"batch of todos with identifiers", [&](const std::string& id, const std::string& title) {
         return saveAll(*repo_, std::vector<Todo>{todo(id, title)});
       }},
      {"batch with a minted identifier, lost before its COMMIT", [&](const std::string& id, const std::string& title) {
         std::vector<Todo> batch = {todo(id, title)};
         const std::vector<std::size_t> minted = {0};
         return saveMinted(*repo_, batch, minted, mint.Fn());
       }},
      // Its identifier is taken by the held row, which is not the todo as
      // sent: it goes in under a new one.
      {"create with a minted identifier", [&](const std::string& id, const std::string& title) {
         Todo t = todo(id, title);
         return repo_->Save(background(), t, mint.Fn());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "locked-" + std::to_string(++n);
    const std::string title = "written " + std::to_string(n);
    ASSERT_TRUE(repo_->Save(background(), todo(id, "before")).has_value());
    base::Status written = std::unexpected(base::Internal("not run"));
    std::optional<std::jthread> writer;  // joined after `holder` has let go, on every path
    auto holder = db_->Begin(background());
    ASSERT_TRUE(holder.has_value());
    const sql::Param key[] = {std::string_view(id)};
    ASSERT_TRUE(holder->Exec(background(), "UPDATE todos SET title = 'held' WHERE id = ?", key).has_value());
    writer.emplace([&] { written = c.write(id, title); });
    // The writer's connection, once it waits for the row.
    const int64_t victim = test_db_->WaitForLockWait("%INSERT INTO todos%");
    ASSERT_NE(victim, 0) << "the write never ran";
    ASSERT_TRUE(test_db_->admin().Exec(background(), "KILL CONNECTION " + std::to_string(victim)).has_value());
    holder = std::unexpected(base::Internal("rolled back"));
    writer.reset();

    const sql::Param by_title[] = {std::string_view(title)};
    int64_t stored = -1;
    const sql::Dest dests[] = {&stored};
    ASSERT_TRUE(db_->QueryRow(background(), "SELECT COUNT(*) FROM todos WHERE title = ?", by_title, dests));
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(stored, 1);
  }
}

// A repository whose connections pass through a relay that fails as
// networks do; destroyed before the relay.
struct Relayed {
  explicit Relayed(const std::string& dsn) : relay(dsn) {
    auto opened = sql::Db::Open(relay.DSN(dsn), {.max_open = 2, .max_idle = 2});
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    if (!opened) return;
    db = std::move(*opened);
    repo = NewTodoRepository(*db);
  }
  sql::testing::Relay relay;
  std::unique_ptr<sql::Db> db;
  std::unique_ptr<TodoRepository> repo;
};

// A save run again after its answer was lost, finding the row as sent, can't
// tell whether the lost one inserted it, and so never claims to have.
TEST_F(TodoRepositoryTest, ASaveRunAgainAfterALostAnswerIsNotCountedAnInsert) {
  ensureSchema();
  Relayed relayed(test_db_->DSN());
  ASSERT_TRUE(relayed.repo);
  relayed.relay.CutAnswerTo("lost-insert", [] {});
  const auto got = relayed.repo->Save(background(), todo("n", "lost-insert"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, port::SaveEffect::kUpdated);
  EXPECT_EQ(findAll().size(), 1u);
}

// A create committed by the server whose answer never came back is run
// again, finds its own row, and succeeds without storing the todo twice.
TEST_F(TodoRepositoryTest, ACreateWhoseAnswerIsLostFindsItsOwnRow) {
  ensureSchema();
  Relayed relayed(test_db_->DSN());
  ASSERT_TRUE(relayed.repo);
  sql::testing::Relay& relay = relayed.relay;
  TodoRepository& repo = *relayed.repo;
  Minter mint{.prefix = "fresh-"};
  Todo first = todo("first", "first");
  ASSERT_TRUE(repo.Save(background(), first, mint.Fn()).has_value());

  relay.CutNextAnswer();
  Todo t = todo("answer-lost", "sent once", 2);
  const base::Status st = repo.Save(background(), t, mint.Fn());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(t.id, "answer-lost");
  EXPECT_TRUE(mint.given.empty());
  EXPECT_EQ(relayed.db->Retries(sql::Retry::kReconnect), 1u);
  const std::vector<Todo> all = findAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "answer-lost");
  EXPECT_EQ(all[1].title, "sent once");
}

// A save whose answer was lost may have been committed, and another client's
// save of the same todo after it: running it again would write the older
// values over the newer ones. Only a save that finds its own row, or none,
// or an older one, counts as done or runs again; otherwise it fails as in
// doubt.
TEST_F(TodoRepositoryTest, ASaveWhoseAnswerIsLostNeverUndoesANewerOne) {
  ensureSchema();
  Relayed relayed(test_db_->DSN());
  ASSERT_TRUE(relayed.repo);
  sql::testing::Relay& relay = relayed.relay;
  TodoRepository& repo = *relayed.repo;
  const Todo mine = todo("t", "mine", 0, kMay1 + 60);
  struct Case {
    std::string_view name;
    std::string marker;  // the request whose answer is lost
    bool newer_between;  // whether another client saves between the lost answer and the replay
    bool done;           // whether the save answers success
    std::function<base::Status()> save;
    bool never_arrives = false;  // the request is lost on its way, not its answer
  };
  const Todo other = todo("u", "other", 0, kMay1 + 60);
  const Case cases[] = {
      {"a save", "mine", false, true, [&] { return save(repo, mine); }},
      {"a save, a newer one between", "mine", true, false, [&] { return save(repo, mine); }},
      {"a batch", "COMMIT", false, true, [&] { return saveAll(repo, {mine, other}); }},
      {"a batch, a newer save between", "COMMIT", true, false, [&] { return saveAll(repo, {mine, other}); }},
      {"a batch whose COMMIT never came", "COMMIT", false, true, [&] { return saveAll(repo, {mine, other}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(repo_->Save(background(), todo("t", "first")).has_value());
    ASSERT_TRUE(repo_->Save(background(), todo("u", "first")).has_value());
    const Todo newer = todo("t", "newer", 0, kMay1 + 120);
    if (c.never_arrives) {
      relay.CutRequestTo(c.marker);
    } else {
      relay.CutAnswerTo(c.marker, [&] {
        if (c.newer_between) {
          EXPECT_TRUE(repo_->Save(background(), newer).has_value());
        }
      });
    }
    const base::Status st = c.save();
    EXPECT_EQ(st.has_value(), c.done);
    if (!st) {
      EXPECT_TRUE(sql::IsConnectionLost(st.error())) << st.error().text();
    }
    const auto got = repo_->FindByID(background(), "t");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->title, c.newer_between ? "newer" : "mine");
    const auto next = repo_->FindByID(background(), "u");
    ASSERT_TRUE(next.has_value() && next->has_value());
    if (c.done && c.marker == "COMMIT") {  // a batch that is done stored the other todo too
      EXPECT_EQ((*next)->title, "other");
    }
  }
}

// A create whose answer was lost and whose row another client then edited
// is not minted again: that would store the todo twice.
TEST_F(TodoRepositoryTest, ACreateWhoseAnswerIsLostAndWhoseRowWasEditedIsNotStoredTwice) {
  ensureSchema();
  Relayed relayed(test_db_->DSN());
  ASSERT_TRUE(relayed.repo);
  sql::testing::Relay& relay = relayed.relay;
  TodoRepository& repo = *relayed.repo;
  Minter mint{.prefix = "fresh-"};
  relay.CutAnswerTo("sent-once", [&] {
    EXPECT_TRUE(repo_->Save(background(), todo("c", "edited", 0, kMay1 + 60)).has_value());
  });
  Todo t = todo("c", "sent-once");
  const base::Status st = repo.Save(background(), t, mint.Fn());
  ASSERT_FALSE(st.has_value()) << t.id;
  EXPECT_TRUE(sql::IsConnectionLost(st.error())) << st.error().text();
  EXPECT_TRUE(mint.given.empty());
  const std::vector<Todo> all = findAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "edited");
}

// A write that waits for a lock longer than the server allows (error 1205)
// runs again, and succeeds once the lock is given up.
TEST_F(TodoRepositoryTest, AWriteWhoseLockWaitTimesOutRunsAgain) {
  ensureSchema();
  auto cfg = sql::ParseDSN(test_db_->DSN());
  ASSERT_TRUE(cfg.has_value());
  cfg->session_vars.emplace_back("innodb_lock_wait_timeout", "1");
  auto impatient_db = sql::Db::Open(sql::FormatDSN(*cfg));
  ASSERT_TRUE(impatient_db.has_value());
  const auto impatient = NewTodoRepository(**impatient_db);

  ASSERT_TRUE(repo_->Save(background(), todo("w", "before")).has_value());
  auto holder = db_->Begin(background());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Exec(background(), "UPDATE todos SET title = 'held' WHERE id = 'w'").has_value());
  base::Status written = std::unexpected(base::Internal("not run"));
  {
    std::jthread writer([&] { written = saveAll(*impatient, std::vector<Todo>{todo("w", "after")}); });
    std::this_thread::sleep_for(1500ms);  // longer than one wait is allowed
    EXPECT_TRUE(holder->Commit(background()).has_value());
  }
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_GE((*impatient_db)->Retries(sql::Retry::kConflict), 1u);
  EXPECT_GE(sql::testing::StatementsEnded(**impatient_db, "error", sql::kErrLockWaitTimeout), 1u);
  const auto got = repo_->FindByID(background(), "w");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->title, "after");
  (*impatient_db)->Close();
}

}  // namespace
}  // namespace quorrel::infra::mysql
