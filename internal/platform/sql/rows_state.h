#pragma once

// Private to platform/sql: what a Rows holds.

#include <mysql.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/instant.h"
#include "internal/platform/sql/param.h"
#include "internal/platform/sql/pool.h"
#include "internal/platform/sql/rows.h"

namespace quorrel::platform::sql {

struct Rows::State {
  // Rows on a connection of their own, given back with them.
  State(Pool& p, Lease l) : pool(p), owned(std::move(l)), lease(&*owned) {}
  // Rows on a transaction's connection, which the transaction keeps.
  State(Pool& p, Lease* borrowed) : pool(p), lease(borrowed) {}
  ~State() {
    // Stored rows are freed locally; rows not stored are read to the end
    // first, unless the connection is broken and about to be closed.
    if (stmt != nullptr && (store || !lease->conn().broken)) mysql_stmt_free_result(stmt);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Executes the statement and, with `store`, reads its whole result;
  // otherwise each fetch reads one row from the connection.
  base::Status Start(std::string_view text, std::span<const Param> params, bool store = true);
  base::Status ScanColumn(unsigned i, const Dest& dest);
  base::Error ScanError(unsigned i, std::string_view what) const;
  base::Status FetchBytes(unsigned i, std::string& out);
  base::Result<base::Instant> ToInstant(unsigned i);

  Pool& pool;
  std::optional<Lease> owned;
  Lease* lease;  // `owned`, or the transaction's
  MYSQL_STMT* stmt = nullptr;  // owned by the connection's cache
  MYSQL_FIELD* fields = nullptr;  // owned by `stmt`
  unsigned columns = 0;
  bool store = true;
  bool on_row = false;
  bool done = false;
  std::optional<base::Error> err;
};

}  // namespace quorrel::platform::sql
