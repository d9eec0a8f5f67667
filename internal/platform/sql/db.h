#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/dsn.h"
#include "internal/platform/sql/param.h"
#include "internal/platform/sql/pool_options.h"
#include "internal/platform/sql/rows.h"
#include "internal/platform/sql/statement_counts.h"
#include "internal/platform/sql/tx.h"

namespace quorrel::platform::sql {

// A handle to one database: a pool of connections, safe for concurrent use.
// Queries, and statements with parameters, run as prepared statements kept
// per connection by text; parameters are always sent apart from the text.
// Exec without parameters (DDL, transaction control) sends the text as it is.
//
// A broken connection (lost, killed, interrupted), or one given back with a
// transaction still open on the server, is closed, never reused,
// and an idle one is checked before reuse, so the handle recovers by itself
// when the server restarts. When a caller's context ends during a statement,
// the connection's socket is shut down to interrupt it, the connection is
// discarded and the call fails with ErrCanceled or ErrDeadlineExceeded (the
// server may still finish a statement it had begun). Connecting honours the
// deadline too, in whole seconds rounded up, and ends at once when the
// caller's context is cancelled, handshake included. Errors never contain the password.
class Db {
 public:
  // Parses `dsn` and prepares the pool; connects to nothing yet.
  [[nodiscard]] static base::Result<std::unique_ptr<Db>> Open(std::string_view dsn, PoolOptions options = {});
  // REQUIRES: every Rows and Tx of this handle has been destroyed.
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  const Config& config() const noexcept;
  std::size_t MaxOpen() const noexcept;

  // Takes a connection (opening one if needed) and checks that the server answers.
  [[nodiscard]] base::Status Ping(const base::Context& ctx);

  // Runs a statement for its effect; returns the affected rows. A result set
  // it produces is read and dropped. A statement that certainly did not take
  // effect (IsUnsent) runs once more, on another connection; after any other
  // failure, whether it took effect is the caller's to judge.
  [[nodiscard]] base::Result<uint64_t> Exec(const base::Context& ctx, std::string_view text,
                                            std::span<const Param> params = {});
  // Runs a query and reads its whole result. For statements that only read:
  // one that lost its connection (IsConnectionLost) runs once more, on
  // another connection.
  [[nodiscard]] base::Result<Rows> Query(const base::Context& ctx, std::string_view text,
                                         std::span<const Param> params = {});
  // Runs a query and calls `row` on each row as it arrives from the server,
  // without storing the result: the connection stays in use until the last
  // row has been read, and the context's end interrupts the reading. Fails
  // with the query's or the reading's error, or with the first error of
  // `row`, after which the connection is closed rather than drained. A query
  // that lost its connection before its first row runs once more, on
  // another connection.
  [[nodiscard]] base::Status QueryEach(const base::Context& ctx, std::string_view text,
                                       std::span<const Param> params, const std::function<base::Status(Rows&)>& row);
  // Runs a query as Query does and reads its first row into `dests`; fails
  // with ErrNoRows when there is none.
  [[nodiscard]] base::Status QueryRow(const base::Context& ctx, std::string_view text,
                                      std::span<const Param> params, std::span<const Dest> dests);
  // "START TRANSACTION" on a connection of its own; when the connection is
  // lost, once more on another.
  [[nodiscard]] base::Result<Tx> Begin(const base::Context& ctx);

  // Closes every idle connection; connections in use close when returned.
  // Later calls fail with DriverErrc::kClosed.
  void Close();

  PoolStats Stats() const;
  // What became of the statements run so far, and how often work was run
  // again: by this handle after a lost connection, and by callers that
  // report their own retries through CountRetry.
  std::vector<StatementCount> Statements() const;
  uint64_t Retries(Retry why) const noexcept;
  void CountRetry(Retry why) noexcept;

 private:
  struct Impl;
  explicit Db(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorrel::platform::sql
