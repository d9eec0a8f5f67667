#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/platform/sql/dsn.h"

namespace quorrel::platform::sql {

// Error numbers of the MySQL server that callers look for.
inline constexpr unsigned kErrDupFieldName = 1060;
inline constexpr unsigned kErrLockDeadlock = 1213;

// Server errors carry their number as the code's value in this category;
// their text is "Error <number> (<state>): <message>".
const std::error_category& ServerCategory() noexcept;
// Errors of the client library (lost connection, refused, ...), with the
// client's error number as the value.
const std::error_category& ClientCategory() noexcept;

// Whether `err` is a server error with number `number`.
bool IsServerError(const base::Error& err, unsigned number);

// Failures this client detects itself, in DriverCategory().
enum class DriverErrc {
  kNoRows = 1,     // a single-row query found no row
  kScan,           // a column value that its destination cannot hold
  kArguments,      // parameters or destinations that don't match the statement
  kClosed,         // the Db was closed
  kTxDone,         // a transaction used after Commit
  kBadConnection,  // a transaction whose connection was lost
};
const std::error_category& DriverCategory() noexcept;
inline std::error_code make_error_code(DriverErrc e) noexcept {
  return {static_cast<int>(e), DriverCategory()};
}

// "sql: no rows in result set": a single-row query found no row.
const base::Error& ErrNoRows();

// The text an instant is sent as: its date and time in UTC (or, with
// `utc` false, in the local zone) as "YYYY-MM-DD HH:MM:SS", then '.' and the
// fraction without trailing zeros when it has one; the date alone at exactly
// midnight.
std::string FormatInstant(const base::Instant& t, bool utc = true);

// A statement parameter: SQL NULL, text, a 64-bit integer, a boolean (sent
// as 0 or 1), or an instant (sent in the configured zone as
// "YYYY-MM-DD HH:MM:SS[.fraction]", the date alone at exact midnight).
using Param = std::variant<std::nullptr_t, std::string_view, int64_t, bool, base::Instant>;

// Where one column of a row is read to. Dates and date-times read as
// instants (UTC by default) when the data-source name sets parseTime; a NULL
// date as nullopt; the all-zero date as the zero instant. A bool accepts only
// 0 and 1. NULL into any destination but an optional, or a value the
// destination can't hold, fails the scan with "sql: Scan error on column index
// <i>, name "<name>": ..." (DriverErrc::kScan). A string takes any column,
// read in full whatever its length.
using Dest = std::variant<std::string*, int64_t*, bool*, base::Instant*, std::optional<base::Instant>*>;

// Reads the current row into destinations given in column order.
using ScanFunc = std::function<base::Status(std::span<const Dest>)>;

class Conn;
class Db;

// A result set, read from the server in full before the query returns, so
// that iterating never waits on the network. Holds its connection until
// destroyed; destroying it before the last row discards the rest. Move-only;
// one thread at a time.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on error (see Err).
  bool Next();
  // Reads the current row.
  [[nodiscard]] base::Status Scan(std::span<const Dest> dests);
  // The error that ended iteration, if any.
  [[nodiscard]] base::Status Err() const;

 private:
  friend class Db;
  friend class Tx;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A transaction on one connection, begun with "START TRANSACTION" at the
// server's default isolation level. Move-only, one thread at a time; must not
// outlive its Db. Destroying it before Commit rolls it back ("ROLLBACK", whose
// own error is dropped). A statement interrupted by its context loses the
// connection, and the server rolls the transaction back; later calls then
// fail with DriverErrc::kBadConnection.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Runs a statement inside the transaction; returns the affected rows.
  [[nodiscard]] base::Result<uint64_t> Exec(const base::Context& ctx, std::string_view text,
                                            std::span<const Param> params = {});
  // Runs the statement once for each set of `set_size` parameters in
  // `params` (the sets one after another), in order; returns the affected rows
  // of all. On MariaDB the sets travel in one bulk execution of the prepared
  // statement; elsewhere, or when a column mixes kinds of values, they run one
  // execution each. Effects and errors are those of running the sets one by
  // one: a failing set fails the call with the error it gives alone, the sets
  // before it have taken effect and none after it.
  [[nodiscard]] base::Result<uint64_t> ExecBatch(const base::Context& ctx, std::string_view text,
                                                 std::span<const Param> params, std::size_t set_size);
  // Commits and gives the connection back. When `ctx` has ended the
  // transaction is rolled back instead and the context's error returned.
  // Later calls fail with DriverErrc::kTxDone.
  [[nodiscard]] base::Status Commit(const base::Context& ctx);

 private:
  friend class Db;
  struct State;
  explicit Tx(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A snapshot of a pool's connections, for tests and diagnostics.
struct PoolStats {
  std::size_t open = 0;  // idle or in use
  std::size_t idle = 0;
};

struct PoolOptions {
  // Connections open at most at once; callers beyond that wait, honouring
  // their context.
  std::size_t max_open = 16;
  // Idle connections kept for reuse.
  std::size_t max_idle = 16;
};

// A handle to one database: a pool of connections, safe for concurrent use.
// Queries, and statements with parameters, run as prepared statements kept
// per connection by text; parameters are always sent apart from the text.
// Exec without parameters (DDL, transaction control) sends the text as it is.
//
// A broken connection (lost, killed, interrupted) is closed, never reused,
// and an idle one is checked before reuse, so the handle recovers by itself
// when the server restarts. When a caller's context ends during a statement,
// the connection's socket is shut down to interrupt it, the connection is
// discarded and the call fails with ErrCanceled or ErrDeadlineExceeded (the
// server may still finish a statement it had begun). Connecting honours the
// deadline too, in whole seconds rounded up; cancellation takes effect once
// the handshake is over. Errors never contain the password.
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
  // it produces is read and dropped.
  [[nodiscard]] base::Result<uint64_t> Exec(const base::Context& ctx, std::string_view text,
                                            std::span<const Param> params = {});
  // Runs a query and reads its whole result.
  [[nodiscard]] base::Result<Rows> Query(const base::Context& ctx, std::string_view text,
                                         std::span<const Param> params = {});
  // Runs a query and reads its first row into `dests`; fails with ErrNoRows
  // when there is none.
  [[nodiscard]] base::Status QueryRow(const base::Context& ctx, std::string_view text,
                                      std::span<const Param> params, std::span<const Dest> dests);
  // "START TRANSACTION" on a connection of its own.
  [[nodiscard]] base::Result<Tx> Begin(const base::Context& ctx);

  // Closes every idle connection; connections in use close when returned.
  // Later calls fail with DriverErrc::kClosed.
  void Close();

  PoolStats Stats() const;

 private:
  struct Impl;
  explicit Db(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorrel::platform::sql

template <>
struct std::is_error_code_enum<quorrel::platform::sql::DriverErrc> : std::true_type {};
