#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/param.h"
#include "internal/platform/sql/rows.h"

namespace quorrel::platform::sql {

class Db;

// A transaction on one connection, begun with "START TRANSACTION" at the
// server's default isolation level. Move-only, one thread at a time; must not
// outlive its Db. Destroying it before Commit rolls it back ("ROLLBACK", whose
// own error is dropped). A statement interrupted by its context loses the
// connection, and the server rolls the transaction back; later calls then
// fail with DriverErrc::kBadConnection. A statement after which the server no
// longer has the transaction open (it ended it by itself, or the statement
// committed it) fails with DriverErrc::kTxEnded, and so does every later call.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Runs a statement inside the transaction; returns the affected rows.
  [[nodiscard]] base::Result<uint64_t> Exec(const base::Context& ctx, std::string_view text,
                                            std::span<const Param> params = {});
  // Runs a query inside the transaction and reads its whole result, as
  // Db::Query does; a locking read ("... FOR UPDATE") holds its locks until
  // the transaction ends. The rows use the transaction's connection: destroy
  // them before the transaction's next call.
  [[nodiscard]] base::Result<Rows> Query(const base::Context& ctx, std::string_view text,
                                         std::span<const Param> params = {});
  // Runs the statement once for each set of `set_size` parameters in
  // `params` (the sets one after another), in order; returns the affected rows
  // of all. On MariaDB the sets travel in bulk executions of the prepared
  // statement, each as large as the server's max_allowed_packet admits;
  // elsewhere, or when a column mixes kinds of values, they run one execution
  // each. Effects and errors are those of running the sets one by
  // one: a failing set fails the call with the error it gives alone, the sets
  // before it have taken effect and none after it. Except for a deadlock or a
  // lock wait time-out (1213, 1205), which fail the call at once, with the
  // sets of the bulk execution that met it undone: run the transaction again.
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
  // `r`, or the error of a transaction that `r`'s statement left unusable.
  base::Result<uint64_t> stillOpen(base::Result<uint64_t> r) const;
  std::unique_ptr<State> state_;
};

}  // namespace quorrel::platform::sql
