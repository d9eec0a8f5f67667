/*
 * Gives each integration test a MySQL database of its own and lets it wait until another session
 * is seen running, or blocked in, a given statement. The fixture's SetUp creates the database
 * through an admin pool that selects none, and the destructor drops it through the same pool. Both
 * waits share one polling loop and differ only in the check applied to the session found.
 */
#include "internal/platform/sql/testing/test_database.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace quorrel::platform::sql::testing {

namespace {

// The process id separates concurrent test processes, the counter separates calls within one, and
// the random part makes a clash with a leftover database unlikely: for example
// quorrel_test_4120_0_58231.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::string name = "quorrel_test_";
  name.append(std::to_string(::getpid())).append("_");
  name.append(std::to_string(counter.fetch_add(1))).append("_");
  name.append(std::to_string(random() % 1000000));
  return name;
}

}  // namespace

std::optional<std::string> ServerDSN() {
  const char* dsn = std::getenv("QUORREL_TEST_MYSQL_DSN");
  if (dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

base::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(std::string_view server_dsn) {
  auto cfg = ParseDSN(server_dsn);
  if (!cfg) return std::unexpected(cfg.error());
  // The admin pool must connect before the new database exists, so its data-source name selects
  // none.
  cfg->db_name.clear();
  auto admin = Db::Open(FormatDSN(*cfg), {.max_open = 4, .max_idle = 4});
  if (!admin) return std::unexpected(admin.error());
  const base::CancelScope scope(std::chrono::seconds(10));
  std::string name = uniqueName();
  // An identifier cannot be bound as a parameter, so the name goes into the text, quoted with
  // backticks.
  if (auto r = (*admin)->Exec(scope.ctx(), "CREATE DATABASE `" + name + "`"); !r) {
    return std::unexpected(r.error());
  }
  cfg->db_name = name;
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(*admin), std::move(*cfg), std::move(name)));
}

TestDatabase::~TestDatabase() {
  // The time limit applies to the drop, and a destructor has no result to return, so an error
  // becomes a test failure instead.
  const base::CancelScope scope(std::chrono::seconds(10));
  if (auto r = admin_->Exec(scope.ctx(), "DROP DATABASE IF EXISTS `" + name_ + "`"); !r) {
    ADD_FAILURE() << "dropping test database " << name_ << ": " << r.error().text();
  }
}

std::string TestDatabase::DSNForUser(std::string_view user, std::string_view password) const {
  Config cfg = config_;
  cfg.user = std::string(user);
  cfg.password = std::string(password);
  return FormatDSN(cfg);
}

base::Result<std::unique_ptr<Db>> TestDatabase::Open(PoolOptions options) const {
  return Db::Open(DSN(), options);
}

void DatabaseTest::SetUp() {
  const auto dsn = ServerDSN();
  if (!dsn) {
    GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no MySQL server to test against";
  }
  auto db = TestDatabase::Create(*dsn);
  // A fatal failure here leaves SetUp with test_db_ still null, and GoogleTest then does not run
  // the test's body.
  ASSERT_TRUE(db.has_value()) << "creating a test database: " << db.error().text();
  test_db_ = std::move(*db);
}

int64_t TestDatabase::WaitForStatement(std::string_view pattern) {
  return waitFor(pattern, [](int64_t) { return true; });
}

int64_t TestDatabase::WaitForLockWait(std::string_view pattern) {
  // information_schema.INNODB_TRX would tell too, but InnoDB refreshes it only
  // when nobody has read it for 100 ms, and other tests read it. The status
  // report is made afresh on every read: in its list of transactions (not
  // the last deadlock's, which comes before), the session's is the block that
  // names its thread id, and waits when the block says LOCK WAIT.
  return waitFor(pattern, [&](int64_t id) {
    std::string type, name, status;
    const Dest dests[] = {&type, &name, &status};
    // A failed read counts as not waiting yet, so the loop polls again.
    if (!admin_->QueryRow(base::Context::Background(), "SHOW ENGINE INNODB STATUS", {}, dests)) return false;
    const size_t listed = status.find("\nLIST OF TRANSACTIONS");
    if (listed == std::string::npos) return false;
    // The trailing comma makes the match exact: looking for 12 does not find 123.
    const size_t named = status.find(" thread id " + std::to_string(id) + ",", listed);
    if (named == std::string::npos) return false;
    // Steps back from the thread id to the header of its block. With the header at 500 and the id
    // at 620, LOCK WAIT at 540 counts, while one at 700 does not; npos is larger than any position
    // and fails too.
    const size_t block = status.rfind("---TRANSACTION", named);
    return block != std::string::npos && status.find("LOCK WAIT", block) < named;
  });
}

int64_t TestDatabase::waitFor(std::string_view pattern, const std::function<bool(int64_t)>& ready) {
  using namespace std::chrono_literals;
  // Checked between polls only, so a query already under way is not ended by it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int64_t id = 0;
    const Param params[] = {std::string_view(name_), pattern};
    const Dest dests[] = {&id};
    if (admin_->QueryRow(base::Context::Background(),
                         "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE ? "
                         "AND ID <> CONNECTION_ID() LIMIT 1",
                         params, dests) &&
        ready(id)) {
      return id;
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

uint64_t StatementsEnded(const Db& db, std::string_view outcome, unsigned number) {
  for (const StatementCount& line : db.Statements()) {
    // A pair that was not counted has no line, and the result is then 0.
    if (line.outcome == outcome && line.number == number) return line.count;
  }
  return 0;
}

}  // namespace quorrel::platform::sql::testing
