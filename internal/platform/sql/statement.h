#pragma once

// Private to platform/sql: running statements on a leased connection, with
// the connection's cache of prepared statements, parameter binding and bulk
// execution.

#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/connection.h"
#include "internal/platform/sql/param.h"
#include "internal/platform/sql/pool.h"

namespace quorrel::platform::sql {

// Sends `text` as it is (text protocol) and reads every result it produces;
// returns the affected rows of all, result sets being read and dropped.
base::Result<uint64_t> execText(Conn& conn, std::string_view text);

// The connection's prepared statement for `text`, prepared and cached on
// first use. The cache starts over once it holds too many texts, so the
// statement stays valid only until the next call of prepared on `conn`.
base::Result<MYSQL_STMT*> prepared(Conn& conn, std::string_view text);

// Binds `params` to `stmt`, instants as text in UTC (or, with `utc` false,
// local time). The values live in the connection's buffers until the next
// statement. Fails with DriverErrc::kArguments when the count doesn't match.
base::Status bindParams(Conn& conn, MYSQL_STMT* stmt, std::span<const Param> params, bool utc);

// Runs a statement for its effect on the lease's connection: as text when it
// has no parameters, else as a cached prepared statement.
base::Result<uint64_t> execOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                              std::span<const Param> params);

// Fails with DriverErrc::kTxEnded unless the server's last answer on `conn`
// says a transaction is open. A statement can end the transaction and still
// succeed: on a Galera cluster, a replicated write that wins a conflict rolls
// back a local transaction under a statement that then reports success. A
// COMMIT would commit nothing, and later statements would run and commit one
// by one.
base::Status transactionOpen(const Conn& conn);

// REQUIRES: a transaction is open on the lease's connection.
// Runs `params`, in sets of `width`, as bulk executions where the
// connection allows it, else one execution per set. A bulk execution carries
// as many sets as the server's max_allowed_packet admits (read once per
// connection). Either way the effects and the error are those of running the
// sets one by one: a bulk execution that fails is undone back to a savepoint
// and its sets run again one by one, so that the error is the one the
// failing set gives alone. A deadlock or a lock wait time-out fails the call
// at once instead, none of its bulk execution's sets in effect: both are for
// the caller to answer by running the whole transaction again. A statement
// after which the transaction is no longer open fails the call there, as
// transactionOpen does.
base::Result<uint64_t> execBatchOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                                   std::span<const Param> params, std::size_t width);

}  // namespace quorrel::platform::sql
