#pragma once

// Private to platform/sql: what a Tx holds.

#include <optional>

#include "internal/base/error.h"
#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/pool.h"
#include "internal/platform/sql/statement.h"
#include "internal/platform/sql/tx.h"

namespace quorrel::platform::sql {

struct Tx::State {
  State(Pool& p, Lease l) : pool(p), lease(std::move(l)) {}
  // Rolls the transaction back unless it has ended or lost its connection.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  base::Status Usable() const {
    if (done) {
      return std::unexpected(
          base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
    }
    if (lease->conn().broken) {
      return std::unexpected(base::Error(DriverErrc::kBadConnection, "sql: transaction connection lost"));
    }
    return transactionOpen(lease->conn());
  }

  Pool& pool;
  std::optional<Lease> lease;  // given back once the transaction has ended
  bool done = true;            // until START TRANSACTION has succeeded
};

}  // namespace quorrel::platform::sql
