#pragma once

// Private to platform/sql: one connection to the server and the C handles
// behind it.

#include <mysql.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/dsn.h"

namespace quorrel::platform::sql {

struct MysqlCloser {
  void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Runs mysql_thread_init once on the calling thread, and mysql_thread_end when
// the thread exits. Every thread that talks to the server calls it first.
void ensureThreadInit();

// The error the last call on `m` (or `s`) failed with: a client error
// (ClientCategory) or a server error (ServerCategory) with its number.
base::Error errorOf(MYSQL* m);
base::Error errorOf(MYSQL_STMT* s);

// Whether a connection that failed with `err` can no longer be trusted.
bool breaksConnection(const base::Error& err);

// Why a connection was interrupted, if it was.
// kInterruptAnswerLost: the server said it holds the session idle while a
// statement on it still waited for its answer (SilenceWatch).
enum Interruption : int {
  kNotInterrupted = 0,
  kInterruptCanceled = 1,
  kInterruptDeadline = 2,
  kInterruptAnswerLost = 3,
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Where a parameter's value lives while the statement executes.
struct ParamSlot {
  int64_t integer = 0;
  signed char flag = 0;
  unsigned long length = 0;
  std::string text{};
};

// Where the fixed-size part of a column lands on each fetch. Text and blobs
// are not copied here: Scan reads them straight into their destination.
struct Cell {
  int64_t integer = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// One parameter of every set of a bulk execution: arrays the client reads
// by set number.
struct BulkColumn {
  std::vector<char*> texts;
  std::vector<unsigned long> lengths;
  std::vector<int64_t> integers;
  std::vector<signed char> flags;
  std::vector<char> indicators;
  std::vector<std::string> owned;  // instants as text
};

// One open connection. Whoever holds its lease uses it, one thread at a time;
// `interrupted` is also written by the thread that ends a statement early.
class Conn {
 public:
  explicit Conn(MysqlPtr m);

  // Shuts the socket down so that the statement in progress fails at once.
  // Only the first call acts; the connection is never used again.
  void Interrupt(Interruption why) noexcept;

  // Whether the idle connection still looks usable: nothing may be waiting to
  // be read. A server that restarted or killed the connection has closed it,
  // which reads as end of file.
  bool LooksAlive() const noexcept;

  // Whether the server's last answer said a transaction is open.
  bool InTransaction() const noexcept { return (mysql->server_status & SERVER_STATUS_IN_TRANS) != 0; }

  MysqlPtr mysql;
  // Prepared statements by text. Declared after `mysql`, so closed before it.
  std::unordered_map<std::string, StmtPtr, StringHash, std::equal_to<>> stmts;
  my_socket fd;
  // How the server names itself (ServerName), read when the connection is
  // set up; empty when unknown.
  std::string server;
  // Whether the server runs one prepared statement over arrays of parameters.
  bool bulk;
  // The server's max_allowed_packet, read on the first bulk execution.
  uint64_t max_packet = 0;
  std::atomic<int> interrupted{kNotInterrupted};
  bool broken = false;
  // Reused by every statement on this connection, so running one allocates
  // nothing once they have grown.
  std::vector<MYSQL_BIND> param_binds;
  std::vector<ParamSlot> param_slots;
  std::vector<MYSQL_BIND> result_binds;
  std::vector<Cell> cells;
  std::vector<BulkColumn> bulk_columns;
};

// Opens a connection as `cfg` describes and logs in. The connect time-out
// (the smaller of cfg.timeout and what is left of `ctx`'s deadline, in whole
// seconds rounded up) covers the handshake as well; cancelling `ctx` ends
// the connect at once, handshake included, and a context that ended while
// connecting fails with its own error. A name that asks for TLS fails
// when the server offers none.
base::Result<MysqlPtr> dial(const Config& cfg, const base::Context& ctx);

}  // namespace quorrel::platform::sql
