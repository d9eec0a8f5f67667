#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/sql/dsn.h"
#include "internal/platform/sql/sql.h"

namespace quorrel::platform::sql::testing {

// The data-source name of the server integration tests use, from
// QUORREL_TEST_MYSQL_DSN; nullopt when the variable is unset or empty.
std::optional<std::string> ServerDSN();

// A freshly created, uniquely named database on the test server, dropped when
// the object is destroyed. Not thread-safe.
class TestDatabase {
 public:
  // Connects with `server_dsn` (whose database part is ignored) and creates
  // the database.
  [[nodiscard]] static base::Result<std::unique_ptr<TestDatabase>> Create(std::string_view server_dsn);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The server's data-source name with this database selected.
  std::string DSN() const { return FormatDSN(config_); }
  // The same, with another user and password.
  std::string DSNForUser(std::string_view user, std::string_view password) const;
  // A connection pool on the server without a database selected, with the
  // server name's user: for creating users, killing connections and the like.
  Db& admin() { return *admin_; }
  // A new pool on this database.
  [[nodiscard]] base::Result<std::unique_ptr<Db>> Open(PoolOptions options = {}) const;
  // The id of a connection to this database (other than admin()'s) running
  // a statement whose text is LIKE `pattern`: polled for up to 10 s; 0 when
  // none was seen.
  int64_t WaitForStatement(std::string_view pattern);
  // The same, once that statement's transaction waits for a row lock. The
  // session's state does not tell: a write shows "Update" from its start.
  int64_t WaitForLockWait(std::string_view pattern);

 private:
  TestDatabase(std::unique_ptr<Db> admin, Config config, std::string name)
      : admin_(std::move(admin)), config_(std::move(config)), name_(std::move(name)) {}
  // The id of the first connection running a statement LIKE `pattern` for
  // which `ready` holds, polled as WaitForStatement says.
  int64_t waitFor(std::string_view pattern, const std::function<bool(int64_t)>& ready);

  std::unique_ptr<Db> admin_;
  Config config_;
  std::string name_;
};

// How many statements of `db` ended with `outcome` and error `number`, as
// Db::Statements counts them.
uint64_t StatementsEnded(const Db& db, std::string_view outcome, unsigned number = 0);

// A fixture whose tests skip, with a message, without a test server, and
// otherwise get a database of their own in `test_db_`.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<TestDatabase> test_db_;
};

}  // namespace quorrel::platform::sql::testing
