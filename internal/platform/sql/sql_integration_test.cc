#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/pool.h"
#include "internal/platform/sql/sql.h"
#include "internal/platform/sql/testing/relay.h"
#include "internal/platform/sql/testing/test_database.h"

namespace quorrel::platform::sql {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseTest;

base::Context background() { return base::Context::Background(); }

class SqlTest : public DatabaseTest {
 protected:
  std::unique_ptr<Db> open(PoolOptions options = {}) {
    auto db = test_db_->Open(options);
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return db ? std::move(*db) : nullptr;
  }

  // Runs `text` on the test database and fails the test on error.
  void exec(Db& db, std::string_view text, std::span<const Param> params = {}) {
    const auto r = db.Exec(background(), text, params);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
  }
};

TEST_F(SqlTest, ScansEveryKindOfColumn) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db,
       "CREATE TABLE t (k INT PRIMARY KEY, s MEDIUMTEXT, b BOOLEAN, d DATE, dt DATETIME(6), n BIGINT "
       "UNSIGNED)");
  const std::string long_text(100000, 'x');
  const std::string unicode = "caf\u00e9 \u2615 \U0001F600";
  const base::Instant noon =
      base::Instant::FromUnix(1714564800, 250000000, 19800);  // 2024-05-01T12:00:00.25Z
  const Param row1[] = {int64_t{1}, std::string_view(long_text), true, std::string_view("2024-05-01"), noon};
  exec(*db, "INSERT INTO t (k, s, b, d, dt) VALUES (?, ?, ?, ?, ?)", row1);
  const Param row2[] = {int64_t{2}, std::string_view(unicode), false, nullptr, nullptr};
  exec(*db, "INSERT INTO t (k, s, b, d, dt) VALUES (?, ?, ?, ?, ?)", row2);
  exec(*db,
       "INSERT INTO t (k, s, b, d, dt, n) VALUES (3, '', 1, '0000-00-00', '0000-00-00', "
       "18446744073709551615)");

  auto rows = db->Query(background(), "SELECT k, s, b, d, dt FROM t ORDER BY k");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  struct Row {
    int64_t k = 0;
    std::string s;
    bool b = false;
    std::optional<base::Instant> d;
    std::optional<base::Instant> dt;
  };
  std::vector<Row> got;
  while (rows->Next()) {
    Row r;
    const Dest dests[] = {&r.k, &r.s, &r.b, &r.d, &r.dt};
    ASSERT_TRUE(rows->Scan(dests).has_value());
    got.push_back(std::move(r));
  }
  ASSERT_TRUE(rows->Err().has_value());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].s, long_text);  // read in full
  EXPECT_TRUE(got[0].b);
  EXPECT_EQ(got[0].d, base::Instant::FromUnix(1714521600, 0));
  EXPECT_EQ(got[0].dt, base::Instant::FromUnix(1714564800, 250000000));
  EXPECT_EQ(got[0].dt->OffsetSeconds(), 0);
  EXPECT_EQ(got[1].s, unicode);
  EXPECT_FALSE(got[1].b);
  EXPECT_FALSE(got[1].d.has_value());
  EXPECT_EQ(got[2].d, base::Instant());  // the zero date
  EXPECT_TRUE(got[2].d->IsZero());

  // A value the destination can't hold fails the scan with the column named.
  struct Case {
    std::string_view query;
    Dest dest;
    std::string_view text;
  };
  bool b = false;
  int64_t n = 0;
  base::Instant t;
  std::string s;
  const Case cases[] = {
      {"SELECT 0, 0, 2 AS completed", &b,
       "sql: Scan error on column index 2, name \"completed\": sql/driver: couldn't convert 2 into type "
       "bool"},
      {"SELECT 0, 0, NULL AS completed", &b,
       "sql: Scan error on column index 2, name \"completed\": converting NULL to bool is unsupported"},
      {"SELECT 0, 0, n FROM t WHERE k = 3", &n,
       "sql: Scan error on column index 2, name \"n\": sql/driver: couldn't convert 18446744073709551615 "
       "into "
       "type int64"},
      {"SELECT 0, 0, dt FROM t WHERE k = 2", &t,
       "sql: Scan error on column index 2, name \"dt\": converting NULL to instant is unsupported"},
      {"SELECT 0, 0, NULL AS s", &s,
       "sql: Scan error on column index 2, name \"s\": converting NULL to string is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string ignored;
    const Dest dests[] = {&ignored, &ignored, c.dest};
    const base::Status st = db->QueryRow(background(), c.query, {}, dests);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().code(), make_error_code(DriverErrc::kScan));
  }
}

TEST_F(SqlTest, ReportsServerErrorsAndMissingRows) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (d DATE)");
  const Param bad[] = {std::string_view("2024-13-01")};
  const auto r = db->Exec(background(), "INSERT INTO t VALUES (?)", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Error 1292 (22007): Incorrect date value: '2024-13-01' for column `" +
                                  test_db_->name() + "`.`t`.`d` at row 1");
  EXPECT_TRUE(IsServerError(r.error(), 1292));

  std::string s;
  const Dest dests[] = {&s};
  const base::Status none = db->QueryRow(background(), "SELECT d FROM t", {}, dests);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows()));
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");

  const Param one[] = {int64_t{1}};
  const auto wrong = db->Exec(background(), "DO ?, ?", one);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), make_error_code(DriverErrc::kArguments));

  // None of these failures cost a connection.
  EXPECT_EQ(db->Stats().open, 1u);
  // Each is counted by its number; a failure of this client's own as 0.
  EXPECT_EQ(testing::StatementsEnded(*db, "error", 1292), 1u);
  EXPECT_EQ(testing::StatementsEnded(*db, "error", 0), 1u);
  EXPECT_GE(testing::StatementsEnded(*db, "ok"), 2u);
}

TEST_F(SqlTest, AppliesSessionVariablesAndTLSPreference) {
  auto db = Db::Open(test_db_->DSN() + "&wait_timeout=123&sql_mode=%27NO_ZERO_DATE%27&tls=preferred");
  ASSERT_TRUE(db.has_value()) << db.error().text();
  int64_t timeout = 0;
  std::string mode;
  const Dest dests[] = {&timeout, &mode};
  const base::Status st = (*db)->QueryRow(background(), "SELECT @@wait_timeout, @@sql_mode", {}, dests);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(timeout, 123);
  EXPECT_EQ(mode, "NO_ZERO_DATE");
}

TEST_F(SqlTest, TransactionsCommitOrRollBack) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY)");
  const auto count = [&] {
    int64_t n = -1;
    const Dest dests[] = {&n};
    EXPECT_TRUE(db->QueryRow(background(), "SELECT COUNT(*) FROM t", {}, dests).has_value());
    return n;
  };
  const Param one[] = {int64_t{1}};
  {
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value()) << tx.error().text();
    ASSERT_TRUE(tx->Exec(background(), "INSERT INTO t VALUES (?)", one).has_value());
  }  // dropped without Commit
  EXPECT_EQ(count(), 0);
  {
    base::CancelScope scope(10s);
    auto tx = db->Begin(scope.ctx());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(scope.ctx(), "INSERT INTO t VALUES (?)", one).has_value());
    scope.Cancel();
    const base::Status st = tx->Commit(scope.ctx());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(background(), "INSERT INTO t VALUES (?)", one).has_value());
    ASSERT_TRUE(tx->Commit(background()).has_value());
    EXPECT_EQ(tx->Commit(background()).error().code(), make_error_code(DriverErrc::kTxDone));
  }
  EXPECT_EQ(count(), 1);
  {
    // A statement that ends the transaction and succeeds, as one does on a
    // cluster node that rolls its transaction back under it: the statement
    // fails, and nothing after it runs outside the transaction.
    const Param two[] = {int64_t{2}}, three[] = {int64_t{3}};
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(background(), "INSERT INTO t VALUES (?)", two).has_value());
    const auto ended = tx->Exec(background(), "ROLLBACK");
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().code(), make_error_code(DriverErrc::kTxEnded));
    const auto after = tx->ExecBatch(background(), "INSERT INTO t VALUES (?)", three, 1);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code(), make_error_code(DriverErrc::kTxEnded));
    EXPECT_EQ(tx->Commit(background()).error().code(), make_error_code(DriverErrc::kTxEnded));
  }
  EXPECT_EQ(count(), 1);
}

// A set whose statement ends the transaction and succeeds, as a cluster node
// rolling its transaction back under it does, stops the batch there: the sets
// after it would otherwise run, and commit, one by one.
TEST_F(SqlTest, ABatchStopsAtTheSetThatEndsItsTransaction) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY)");
  exec(*db,
       "CREATE PROCEDURE put(k INT) BEGIN IF k = 2 THEN ROLLBACK; ELSE INSERT INTO t VALUES (k); END IF; END");
  // A column of mixed kinds runs one execution per set; a column of one kind
  // runs in bulk, where the server refuses a CALL and the sets run one by one.
  const Param mixed[] = {int64_t{1}, std::string_view("2"), int64_t{3}};
  const Param same[] = {int64_t{1}, int64_t{2}, int64_t{3}};
  for (const auto& sets : {std::span<const Param>(mixed), std::span<const Param>(same)}) {
    exec(*db, "DELETE FROM t");
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value());
    const auto r = tx->ExecBatch(background(), "CALL put(?)", sets, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), make_error_code(DriverErrc::kTxEnded));
    int64_t n = -1;
    const Dest dests[] = {&n};
    ASSERT_TRUE(db->QueryRow(background(), "SELECT COUNT(*) FROM t", {}, dests).has_value());
    EXPECT_EQ(n, 0);
  }
}

// A connection given back with a transaction open (a failed COMMIT or
// ROLLBACK, or a caller's own START TRANSACTION) is not lent again: the next
// borrower's writes would run inside that transaction and never commit.
TEST_F(SqlTest, AConnectionInATransactionIsNotReused) {
  auto db = open({.max_open = 1, .max_idle = 1});
  auto other = open();
  ASSERT_TRUE(db && other);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY)");
  exec(*db, "START TRANSACTION");
  exec(*db, "INSERT INTO t VALUES (1)");
  int64_t n = -1;
  const Dest dests[] = {&n};
  ASSERT_TRUE(other->QueryRow(background(), "SELECT COUNT(*) FROM t", {}, dests).has_value());
  EXPECT_EQ(n, 1);
}

// Two connections freed one right after the other go to a waiting write and
// a waiting read: the second release must not wake the write that the first
// woke, leaving the read asleep beside a free connection.
TEST_F(SqlTest, TwoReleasesWakeTwoWaiters) {
  const auto cfg = ParseDSN(test_db_->DSN());
  ASSERT_TRUE(cfg.has_value());
  Pool pool(*cfg, {.max_open = 2, .max_idle = 2});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto a = pool.Acquire(background(), Use::kWrite);
    auto b = pool.Acquire(background(), Use::kWrite);
    ASSERT_TRUE(a.has_value() && b.has_value());
    std::optional<Lease> first(std::move(*a)), second(std::move(*b));
    std::atomic<bool> read = false;
    std::thread writer([&] {
      base::CancelScope scope(5s);
      const auto lease = pool.Acquire(scope.ctx(), Use::kWrite);
      EXPECT_TRUE(lease.has_value());
      // Holds its connection until the read has the other one.
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           !read && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
      }
    });
    std::thread reader([&] {
      base::CancelScope scope(1s);
      const auto lease = pool.Acquire(scope.ctx(), Use::kRead);
      EXPECT_TRUE(lease.has_value()) << lease.error().text();
      read = true;
    });
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         pool.Stats().waiters < 2 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.Stats().waiters, 2u);
    first.reset();
    second.reset();
    writer.join();
    reader.join();
  }
}

// Queries inside a transaction see its own uncommitted writes, on its own
// connection, and leave it usable for the statements after them.
TEST_F(SqlTest, TransactionsQueryTheirOwnWrites) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, v VARCHAR(8))");
  exec(*db, "INSERT INTO t VALUES (1, 'a')");
  auto tx = db->Begin(background());
  ASSERT_TRUE(tx.has_value());
  const Param one[] = {int64_t{1}};
  ASSERT_TRUE(tx->Exec(background(), "UPDATE t SET v = 'b' WHERE k = ?", one).has_value());
  {
    auto rows = tx->Query(background(), "SELECT v FROM t WHERE k = ? FOR UPDATE", one);
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_TRUE(rows->Next());
    std::string v;
    const Dest dests[] = {&v};
    ASSERT_TRUE(rows->Scan(dests).has_value());
    EXPECT_EQ(v, "b");
    EXPECT_FALSE(rows->Next());
  }
  ASSERT_TRUE(tx->Exec(background(), "INSERT INTO t VALUES (2, 'c')").has_value());
  std::string outside;
  const Dest dests[] = {&outside};
  ASSERT_TRUE(db->QueryRow(background(), "SELECT v FROM t WHERE k = 1", {}, dests).has_value());
  EXPECT_EQ(outside, "a");  // not committed yet
  ASSERT_TRUE(tx->Commit(background()).has_value());
  EXPECT_EQ(tx->Query(background(), "SELECT 1").error().code(), make_error_code(DriverErrc::kTxDone));
  ASSERT_TRUE(db->QueryRow(background(), "SELECT v FROM t WHERE k = 1", {}, dests).has_value());
  EXPECT_EQ(outside, "b");
}

// A batch runs like its sets one by one, whether it travels as one bulk
// execution or not: same rows, same error, nothing after a failing set.
TEST_F(SqlTest, ExecBatchRunsEverySetInOrder) {
  auto db = open({.max_open = 1, .max_idle = 1});  // one connection: one statement cache
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, s VARCHAR(20), d DATETIME, f BOOLEAN)");
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?, ?, ?, ?)";
  const base::Instant t1 = base::Instant::FromUnix(1714521600, 0, 7200);
  const Param sets[] = {int64_t{1}, std::string_view("a"),
                        t1,         true,  //
                        int64_t{2}, nullptr,
                        nullptr,    false,  //
                        int64_t{3}, std::string_view(""),
                        t1,         nullptr};
  const Param mixed[] = {int64_t{4}, std::string_view("text"),
                         nullptr,    true,  //
                         int64_t{5}, int64_t{55},
                         nullptr,    true};
  const Param failing[] = {int64_t{6}, nullptr, nullptr, nullptr,  //
                           int64_t{1}, nullptr, nullptr, nullptr,  //
                           int64_t{7}, nullptr, nullptr, nullptr};
  {
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value());
    const auto r = tx->ExecBatch(background(), kInsert, sets, 4);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, 3u);
    const auto m = tx->ExecBatch(background(), kInsert, mixed, 4);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    const auto f = tx->ExecBatch(background(), kInsert, failing, 4);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
    EXPECT_FALSE(tx->ExecBatch(background(), kInsert, std::span(sets).first(3), 4).has_value());
    ASSERT_TRUE(tx->Commit(background()).has_value());
  }
  // The cached statement runs single sets again.
  const Param eight[] = {int64_t{8}, std::string_view("h"), nullptr, nullptr};
  exec(*db, kInsert, eight);

  auto rows =
      db->Query(background(),
                "SELECT CONCAT_WS('|', k, IFNULL(s, '-'), IFNULL(d, '-'), IFNULL(f, '-')) FROM t ORDER BY k");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (std::string row; rows->Next();) {
    const Dest dests[] = {&row};
    ASSERT_TRUE(rows->Scan(dests).has_value());
    got.push_back(row);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1|a|2024-05-01 00:00:00|1", "2|-|-|0", "3||2024-05-01 00:00:00|-",
                                           "4|text|-|1", "5|55|-|1", "6|-|-|-", "8|h|-|-"}));
}

// A bulk execution that times out waiting for a lock fails the batch at once:
// running its sets again one by one would wait on the same lock a second time.
TEST_F(SqlTest, ABatchThatTimesOutOnALockWaitsOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, v INT)");
  exec(*db, "INSERT INTO t VALUES (1, 0), (2, 0)");
  auto holder = db->Begin(background());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->Exec(background(), "UPDATE t SET v = 9 WHERE k = 2").has_value());

  auto tx = db->Begin(background());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(background(), "SET SESSION innodb_lock_wait_timeout = 1").has_value());
  const Param sets[] = {int64_t{1}, int64_t{1}, int64_t{1}, int64_t{2}};
  const auto r = tx->ExecBatch(background(), "UPDATE t SET v = ? WHERE k = ?", sets, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsServerError(r.error(), kErrLockWaitTimeout)) << r.error().text();
  EXPECT_EQ(testing::StatementsEnded(*db, "error", kErrLockWaitTimeout), 1u);
}

// The end of a context interrupts a statement in progress by closing its
// connection; the pool replaces it and goes on working.
// A batch larger than the server's max_allowed_packet travels in several
// bulk executions, inside the caller's transaction: all its sets, or none
// when its last set fails.
TEST_F(SqlTest, ExecBatchSplitsWhatOnePacketCannotHold) {
  auto db = open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db);
  int64_t packet = 0;
  const Dest packet_dest[] = {&packet};
  ASSERT_TRUE(db->QueryRow(background(), "SELECT @@max_allowed_packet", {}, packet_dest).has_value());
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, s LONGTEXT)");
  // Three packets' worth, in sets of a sixteenth of a packet each.
  const std::string text(static_cast<std::size_t>(packet / 16), 'x');
  const int64_t sets = 48;
  std::vector<Param> params;
  for (int64_t k = 1; k <= sets; ++k) {
    params.emplace_back(k);
    params.emplace_back(std::string_view(text));
  }
  const auto count = [&] {
    int64_t n = -1;
    const Dest dests[] = {&n};
    EXPECT_TRUE(db->QueryRow(background(), "SELECT COUNT(*) FROM t WHERE LENGTH(s) = ?",
                             std::array<Param, 1>{static_cast<int64_t>(text.size())}, dests)
                    .has_value());
    return n;
  };
  {
    std::vector<Param> failing = params;
    failing[failing.size() - 2] = int64_t{1};  // the last set repeats the first key
    auto tx = db->Begin(background());
    ASSERT_TRUE(tx.has_value());
    const auto r = tx->ExecBatch(background(), "INSERT INTO t VALUES (?, ?)", failing, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  }
  EXPECT_EQ(count(), 0);
  auto tx = db->Begin(background());
  ASSERT_TRUE(tx.has_value());
  const auto r = tx->ExecBatch(background(), "INSERT INTO t VALUES (?, ?)", params, 2);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, static_cast<uint64_t>(sets));
  ASSERT_TRUE(tx->Commit(background()).has_value());
  EXPECT_EQ(count(), sets);
}

TEST_F(SqlTest, ContextEndInterruptsAStatement) {
  auto db = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(db);
  int64_t slept = -1;
  const Dest dests[] = {&slept};

  {
    const base::CancelScope scope(300ms);
    const auto start = std::chrono::steady_clock::now();
    const base::Status st = db->QueryRow(scope.ctx(), "SELECT SLEEP(5)", {}, dests);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    base::CancelScope scope(10s);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(300ms);
      scope.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = db->Exec(scope.ctx(), "DO SLEEP(5)");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(db->Stats().open, 0u);  // both interrupted connections were closed
  EXPECT_EQ(testing::StatementsEnded(*db, "deadline_exceeded"), 1u);
  EXPECT_EQ(testing::StatementsEnded(*db, "canceled"), 1u);
  ASSERT_TRUE(db->QueryRow(background(), "SELECT 7", {}, dests).has_value());
  EXPECT_EQ(slept, 7);
}

// Callers beyond max_open wait for a connection, but only as long as their
// context lives.
TEST_F(SqlTest, WaitersHonourTheirContext) {
  auto db = open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db);
  auto held = db->Begin(background());
  ASSERT_TRUE(held.has_value()) << held.error().text();
  {
    const base::CancelScope scope(200ms);
    const auto r = db->Exec(scope.ctx(), "DO 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  }
  {
    base::CancelScope scope(10s);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      scope.Cancel();
    });
    const auto r = db->Exec(scope.ctx(), "DO 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  }
  // A caller whose context lives waits until Commit gives the connection back.
  std::jthread waiter([&] {
    const base::CancelScope scope(10s);
    EXPECT_TRUE(db->Exec(scope.ctx(), "DO 1").has_value());
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (db->Stats().waiters == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(db->Stats().waiters, 1u);
  ASSERT_TRUE(held->Commit(background()).has_value());
  waiter.join();
  // Three callers waited: until a deadline 200 ms away, until a cancellation
  // 100 ms away, and until the commit. Each wait starts a moment after the
  // time it ends by began to run, so their sum is a little under 300 ms.
  const PoolStats stats = db->Stats();
  EXPECT_EQ(stats.waiters, 0u);
  EXPECT_EQ(stats.waits, 3u);
  EXPECT_GE(stats.wait_time, 250ms);
}

// Connections the server dropped while idle are noticed and replaced before
// anyone uses them.
TEST_F(SqlTest, RecoversAfterTheServerKillsItsConnections) {
  auto db = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(db);
  std::vector<int64_t> ids;
  {
    // Two result sets at once hold two connections.
    auto first = db->Query(background(), "SELECT CONNECTION_ID()");
    auto second = db->Query(background(), "SELECT CONNECTION_ID()");
    ASSERT_TRUE(first.has_value() && second.has_value());
    for (Rows* rows : {&*first, &*second}) {
      int64_t id = 0;
      const Dest dests[] = {&id};
      ASSERT_TRUE(rows->Next());
      ASSERT_TRUE(rows->Scan(dests).has_value());
      ids.push_back(id);
    }
  }
  ASSERT_EQ(db->Stats().idle, 2u);
  for (const int64_t id : ids) {
    exec(test_db_->admin(), "KILL CONNECTION " + std::to_string(id));
  }
  // Wait until the server has let go of both.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int64_t left = 1; left > 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const Param params[] = {ids[0], ids[1]};
    const Dest dests[] = {&left};
    ASSERT_TRUE(test_db_->admin()
                    .QueryRow(background(),
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (?, ?)",
                              params, dests)
                    .has_value());
    if (left > 0) std::this_thread::sleep_for(20ms);
  }

  int64_t id = 0;
  const Dest dests[] = {&id};
  const base::Status st = db->QueryRow(background(), "SELECT CONNECTION_ID()", {}, dests);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_NE(id, ids[0]);
  EXPECT_NE(id, ids[1]);
  EXPECT_EQ(db->Stats().open, 1u);
}

// A query whose connection is killed under it runs again on another
// connection; a statement run for its effect does not, since it may have
// taken effect before the connection went.
TEST_F(SqlTest, OnlyAQueryRunsAgainAfterItsConnectionIsKilled) {
  auto db = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(db);
  // Kills the first connection seen running a statement that contains
  // `marker`, and returns its id; 0 when none ran within 10 s.
  const auto killRunning = [&](const std::string& marker) -> int64_t {
    const int64_t id = test_db_->WaitForStatement("%" + marker + "%");
    if (id != 0) exec(test_db_->admin(), "KILL CONNECTION " + std::to_string(id));
    return id;
  };

  int64_t killed = 0;
  {
    std::jthread killer([&] { killed = killRunning("AS read_marker"); });
    int64_t slept = -1, id = 0;
    const Dest dests[] = {&slept, &id};
    const base::Status st = db->QueryRow(background(), "SELECT SLEEP(1) AS read_marker, CONNECTION_ID()", {}, dests);
    killer.join();
    ASSERT_NE(killed, 0) << "the query never ran";
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(slept, 0);
    EXPECT_NE(id, killed);
    EXPECT_EQ(db->Retries(Retry::kReconnect), 1u);
  }
  {
    // Read unstored, and lost before its first row: run again too.
    std::jthread killer([&] { killed = killRunning("AS each_marker"); });
    std::vector<int64_t> seen;
    const base::Status st = db->QueryEach(background(), "SELECT SLEEP(1) AS each_marker, 5", {}, [&](Rows& rows) {
      int64_t slept = -1, five = 0;
      const Dest dests[] = {&slept, &five};
      if (auto scanned = rows.Scan(dests); !scanned) return scanned;
      seen.push_back(five);
      return base::Status();
    });
    killer.join();
    ASSERT_NE(killed, 0) << "the query never ran";
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(seen, std::vector<int64_t>{5});
    EXPECT_EQ(db->Retries(Retry::kReconnect), 2u);
  }
  {
    std::jthread killer([&] { killed = killRunning("AS effect_marker"); });
    const auto r = db->Exec(background(), "SELECT SLEEP(1) AS effect_marker");
    killer.join();
    ASSERT_NE(killed, 0) << "the statement never ran";
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsConnectionLost(r.error())) << r.error().text();
    EXPECT_EQ(db->Retries(Retry::kReconnect), 2u);  // not run again
  }
  exec(*db, "DO 1");  // the pool goes on
}

// A connection cut while it opens carried nothing of the caller's, so another
// is opened, for reads and writes alike; once only.
TEST_F(SqlTest, AConnectionLostWhileOpeningIsOpenedOnceMore) {
  testing::Relay relay(test_db_->DSN());
  auto db = Db::Open(relay.DSN(test_db_->DSN()), {.max_open = 1, .max_idle = 0});
  ASSERT_TRUE(db.has_value());
  relay.DropNext(1);
  int64_t one = 0;
  const Dest dests[] = {&one};
  const base::Status st = (*db)->QueryRow(background(), "SELECT 1", {}, dests);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(relay.accepted(), 2);
  EXPECT_EQ((*db)->Retries(Retry::kReconnect), 1u);

  relay.DropNext(1);
  const auto r = (*db)->Exec(background(), "DO 1");
  ASSERT_TRUE(r.has_value()) << r.error().text();

  relay.DropNext(2);
  const auto twice = (*db)->Exec(background(), "DO 1");
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(IsConnectionLost(twice.error())) << twice.error().text();
  EXPECT_EQ(relay.accepted(), 6);
  EXPECT_EQ((*db)->Stats().open, 0u);
}

// A server that has done a statement's work and waits for the next one while
// its client still waits for the answer is found out by asking it on a
// connection of the client's own: the statement fails as on a lost
// connection, which may be run again, instead of waiting without end. A
// statement the server is still working on is left to run, however long.
TEST_F(SqlTest, AnAnswerTheServerWillNeverSendFailsAsALostConnection) {
  testing::Relay relay(test_db_->DSN());
  auto db = Db::Open(relay.DSN(test_db_->DSN()), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db.has_value());
  exec(**db, "DO SLEEP(6)");

  relay.LoseAnswerTo("lost_answer_marker");
  // Without the check the wait would end only with the deadline.
  const auto lost = (*db)->Exec(background().WithDeadline(base::Context::Clock::now() + 60s), "DO 'lost_answer_marker'");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(IsConnectionLost(lost.error())) << lost.error().text();
  EXPECT_EQ((*db)->Stats().open, 0u);  // never used again
  exec(**db, "DO 1");
}

// A server that dies behind a balancer takes every connection opened through
// it, though the idle ones do not show it until used: a read that lost its
// connection runs again on a new one, not on another of the dead.
TEST_F(SqlTest, AReadThatLostItsConnectionRunsAgainOnANewOne) {
  testing::Relay relay(test_db_->DSN());
  auto db = Db::Open(relay.DSN(test_db_->DSN()), {.max_open = 3, .max_idle = 3});
  ASSERT_TRUE(db.has_value());
  {
    std::vector<Rows> held;  // three connections at once, then idle
    for (int i = 0; i < 3; ++i) {
      auto rows = (*db)->Query(background(), "SELECT 1");
      ASSERT_TRUE(rows.has_value()) << rows.error().text();
      held.push_back(std::move(*rows));
    }
  }
  ASSERT_EQ((*db)->Stats().idle, 3u);
  relay.SilenceOpenConnections();
  int64_t one = 0;
  const Dest dests[] = {&one};
  const base::Status st = (*db)->QueryRow(background(), "SELECT 1", {}, dests);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(one, 1);
  EXPECT_EQ((*db)->Retries(Retry::kReconnect), 1u);
  EXPECT_EQ((*db)->Stats().open, 3u);  // the new one took the room of an idle one
}

// Writes stalled on a lock hold at most the connections not kept for reads;
// reads still get one, and the writes go on once the lock is released.
TEST_F(SqlTest, ReadsRunWhileWritesAreStalled) {
  auto db = open({.max_open = 3, .max_idle = 3, .reserved_for_reads = 1});
  auto locker = open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db && locker);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, v INT)");
  exec(*db, "INSERT INTO t VALUES (1, 0)");
  auto lock = locker->Begin(background());
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  ASSERT_TRUE(lock->Exec(background(), "SELECT v FROM t WHERE k = 1 FOR UPDATE").has_value());

  constexpr std::string_view kUpdate = "UPDATE t SET v = v + 1 WHERE k = 1";
  // Writes the server is running (all of them waiting for the lock).
  const auto lockWaits = [&] {
    int64_t n = -1;
    const Dest dests[] = {&n};
    const Param text[] = {kUpdate};
    EXPECT_TRUE(test_db_->admin()
                    .QueryRow(background(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = ?",
                              text, dests)
                    .has_value());
    return n;
  };
  constexpr int kWriters = 5;
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      const base::CancelScope scope(30s);
      const auto r = db->Exec(scope.ctx(), kUpdate);
      EXPECT_TRUE(r.has_value()) << r.error().text();
    });
  }
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       lockWaits() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lockWaits(), 2);

  for (int i = 0; i < 3; ++i) {
    const base::CancelScope scope(5s);
    int64_t v = -1;
    const Dest dests[] = {&v};
    const base::Status st = db->QueryRow(scope.ctx(), "SELECT v FROM t WHERE k = 1", {}, dests);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(lockWaits(), 2);  // the waiting writes did not take the read's connection
  EXPECT_EQ(db->Stats().open, 3u);

  ASSERT_TRUE(lock->Commit(background()).has_value());
  writers.clear();
  int64_t v = -1;
  const Dest dests[] = {&v};
  ASSERT_TRUE(db->QueryRow(background(), "SELECT v FROM t WHERE k = 1", {}, dests).has_value());
  EXPECT_EQ(v, kWriters);
}

// Many callers sharing a small pool while some of them give up: run under
// ThreadSanitizer too.
TEST_F(SqlTest, SharedPoolUnderConcurrentUseAndCancellation) {
  auto db = open({.max_open = 3, .max_idle = 3, .reserved_for_reads = 1});
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t (k INT PRIMARY KEY, v INT)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const int64_t k = w * kRounds + i;
        const Param params[] = {k, k};
        if (i % 5 == 4) {
          // Gives up in the middle of a statement or while waiting for a connection.
          const base::CancelScope scope(std::chrono::milliseconds(5 + (w * 7 + i) % 20));
          const auto r = db->Exec(scope.ctx(), "DO SLEEP(0.2)");
          EXPECT_FALSE(r.has_value());
          continue;
        }
        const auto r = db->Exec(background(), "INSERT INTO t VALUES (?, ?)", params);
        EXPECT_TRUE(r.has_value()) << r.error().text();
        int64_t v = -1;
        const Dest dests[] = {&v};
        const Param key[] = {k};
        EXPECT_TRUE(db->QueryRow(background(), "SELECT v FROM t WHERE k = ?", key, dests).has_value());
        EXPECT_EQ(v, k);
      }
    });
  }
  threads.clear();
  int64_t n = 0;
  const Dest dests[] = {&n};
  ASSERT_TRUE(db->QueryRow(background(), "SELECT COUNT(*) FROM t", {}, dests).has_value());
  EXPECT_EQ(n, kThreads * (kRounds - kRounds / 5));
  EXPECT_LE(db->Stats().open, 3u);
}

}  // namespace
}  // namespace quorrel::platform::sql
