#pragma once

#include <string>
#include <system_error>

#include "internal/base/error.h"

namespace quorrel::platform::sql {

// Error numbers of the MySQL server that callers look for.
inline constexpr unsigned kErrDupFieldName = 1060;
inline constexpr unsigned kErrDupEntry = 1062;
inline constexpr unsigned kErrLockWaitTimeout = 1205;
// A deadlock victim, or, on a Galera cluster, a transaction that lost the
// certification of its changes against another node's.
inline constexpr unsigned kErrLockDeadlock = 1213;

// Server errors carry their number as the code's value in this category;
// their text is "Error <number> (<state>): <message>".
const std::error_category& ServerCategory() noexcept;
// Errors of the client library (lost connection, refused, ...), with the
// client's error number as the value.
const std::error_category& ClientCategory() noexcept;

// Whether `err` is a server error with number `number`.
bool IsServerError(const base::Error& err, unsigned number);

// Whether `err` says the connection was lost, killed or shut down (client
// errors 2006, 2013 and 2055; server errors 1053, 1927 and 4031;
// DriverErrc::kBadConnection), or that a cluster node not ready for clients
// refused the statement (1047). Another connection may succeed; whether the
// statement took effect is unknown unless IsUnsent holds too.
bool IsConnectionLost(const base::Error& err);

// Whether `err` shows that the statement never took effect: it could not be
// sent on a connection found broken (2006), or a cluster node not ready
// for clients refused it (1047).
bool IsUnsent(const base::Error& err);

// Failures this client detects itself, in DriverCategory().
enum class DriverErrc {
  kNoRows = 1,     // a single-row query found no row
  kScan,           // a column value that its destination cannot hold
  kArguments,      // parameters or destinations that don't match the statement
  kClosed,         // the Db was closed
  kTxDone,         // a transaction used after Commit
  kBadConnection,  // a transaction whose connection was lost
  kTxEnded,        // a transaction the server ended before its COMMIT
};
const std::error_category& DriverCategory() noexcept;
inline std::error_code make_error_code(DriverErrc e) noexcept {
  return {static_cast<int>(e), DriverCategory()};
}

// "sql: no rows in result set": a single-row query found no row.
const base::Error& ErrNoRows();

}  // namespace quorrel::platform::sql

template <>
struct std::is_error_code_enum<quorrel::platform::sql::DriverErrc> : std::true_type {};
