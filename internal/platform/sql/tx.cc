/*
 * Runs a transaction's statements on one leased connection and ends it with COMMIT or ROLLBACK.
 * The state holds the lease and a done flag, and its destructor rolls back unless Commit has set
 * the flag or the connection is broken. Statements are refused when the state is gone or not
 * usable, and those that return a row count are checked again afterwards, since a statement can
 * succeed and still leave the transaction ended.
 */
#include "internal/platform/sql/tx.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/rows_state.h"
#include "internal/platform/sql/statement.h"
#include "internal/platform/sql/tx_state.h"

namespace quorrel::platform::sql {

namespace {

using Clock = base::Context::Clock;

// A transaction abandoned without Commit gets this long to roll back.
constexpr auto kRollbackBudget = std::chrono::seconds(10);

}  // namespace

Tx::State::~State() {
  // `done` has to be tested first: Commit releases the lease after setting it, and there would be
  // no connection to look at.
  if (done || lease->conn().broken) return;
  // The caller's context may have ended already; the rollback gets its own.
  const base::Context ctx(std::stop_token(), Clock::now() + kRollbackBudget);
  (void)execOn(pool, *lease, ctx, "ROLLBACK", {});
}

// Lets a statement's own error through unchanged, and turns a success into an error when the state
// is no longer usable after it.
base::Result<uint64_t> Tx::stillOpen(base::Result<uint64_t> r) const {
  if (!r) return r;
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  return r;
}

Tx::Tx(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined where State is a complete type, which unique_ptr needs to destroy it.
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

base::Result<uint64_t> Tx::Exec(const base::Context& ctx, std::string_view text,
                                std::span<const Param> params) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  return stillOpen(execOn(state_->pool, *state_->lease, ctx, text, params));
}

base::Result<Rows> Tx::Query(const base::Context& ctx, std::string_view text, std::span<const Param> params) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  // The rows get a pointer to the lease, which stays in this state, so they must be done with it
  // before the transaction releases it.
  auto rows = std::make_unique<Rows::State>(state_->pool, &*state_->lease);
  auto st = interruptible(state_->pool, *state_->lease, ctx, [&] { return rows->Start(text, params); });
  if (!st) return std::unexpected(st.error());
  return Rows(std::move(rows));
}

base::Result<uint64_t> Tx::ExecBatch(const base::Context& ctx, std::string_view text,
                                     std::span<const Param> params, std::size_t set_size) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  return stillOpen(execBatchOn(state_->pool, *state_->lease, ctx, text, params, set_size));
}

base::Status Tx::Commit(const base::Context& ctx) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  // Returning here leaves state_ in place, so its destructor still sees to the rollback.
  if (auto st = state_->Usable(); !st) return st;
  // Checked before COMMIT is sent, while it is still certain that nothing was committed.
  if (auto st = ctx.Err(); !st) {
    state_.reset();  // rolls back and gives the connection back
    return st;
  }
  // Set before COMMIT goes out and whatever comes of it, so the destructor sends no ROLLBACK after
  // a COMMIT that failed.
  state_->done = true;
  auto r = execOn(state_->pool, *state_->lease, ctx, "COMMIT", {});
  // The connection goes back on success and failure alike, before the result is looked at.
  state_->lease.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quorrel::platform::sql
