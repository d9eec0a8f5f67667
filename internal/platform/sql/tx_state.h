#pragma once

// Private to platform/sql: what a Tx holds.

#include <optional>

#include "internal/base/error.h"
#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/pool.h"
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
    // The status of the server's last answer. A statement can end the
    // transaction and still succeed: on a Galera cluster, a replicated write
    // that wins a conflict rolls back a local transaction under a statement
    // that then reports success. A COMMIT would commit nothing, and later
    // statements would run and commit one by one.
    if ((lease->conn().mysql->server_status & SERVER_STATUS_IN_TRANS) == 0) {
      return std::unexpected(base::Error(DriverErrc::kTxEnded, "sql: the server ended the transaction before COMMIT"));
    }
    return {};
  }

  Pool& pool;
  std::optional<Lease> lease;  // given back once the transaction has ended
  bool done = true;            // until START TRANSACTION has succeeded
};

}  // namespace quorrel::platform::sql
