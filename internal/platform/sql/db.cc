/*
 * Runs statements on pooled MySQL connections. Each operation takes a lease from the pool and
 * works under the caller's context, so the end of that context can interrupt it. Exec, Query,
 * QueryEach and Begin share one loop: the first attempt accepts whichever connection the pool
 * offers, the second asks for a new one, and they differ in the error that permits it. Query,
 * QueryEach and Begin move the lease into a Rows or Tx state, which then holds the connection.
 */
#include "internal/platform/sql/db.h"

#include <mutex>
#include <utility>

#include "internal/platform/sql/connection.h"
#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/pool.h"
#include "internal/platform/sql/rows_state.h"
#include "internal/platform/sql/statement.h"
#include "internal/platform/sql/tx_state.h"

namespace quorrel::platform::sql {

// Deriving from Pool lets db.h get by with a forward declaration, so its includers never see
// pool.h.
struct Db::Impl : Pool {
  using Pool::Pool;
};

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its complete type, which db.h does not have.
Db::~Db() = default;

base::Result<std::unique_ptr<Db>> Db::Open(std::string_view dsn, PoolOptions options) {
  auto cfg = ParseDSN(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  static std::once_flag library_once;
  static bool library_ready = false;
  // mysql_library_init must not run in two threads at once, hence the once flag. The outcome is
  // kept: after a failure every later Open fails too, without trying again.
  std::call_once(library_once, [] { library_ready = mysql_library_init(0, nullptr, nullptr) == 0; });
  if (!library_ready)
    return std::unexpected(base::Internal("sql: cannot initialise the MySQL client library"));
  // A pool cannot keep more idle connections than it may open: max_open 4 with max_idle 10 gives
  // max_idle 4.
  if (options.max_idle > options.max_open) options.max_idle = options.max_open;
  return std::unique_ptr<Db>(new Db(std::make_unique<Impl>(std::move(*cfg), options)));
}

const Config& Db::config() const noexcept { return impl_->config(); }
std::size_t Db::MaxOpen() const noexcept { return impl_->options().max_open; }
PoolStats Db::Stats() const { return impl_->Stats(); }
void Db::Close() { impl_->Close(); }
std::vector<StatementCount> Db::Statements() const { return impl_->counts().Snapshot(); }
uint64_t Db::Retries(Retry why) const noexcept { return impl_->counts().Retries(why); }
void Db::CountRetry(Retry why) noexcept { impl_->counts().CountRetry(why); }

base::Status Db::Ping(const base::Context& ctx) {
  auto lease = impl_->Acquire(ctx, Use::kRead);
  if (!lease) return std::unexpected(lease.error());
  // Unlike Exec and Query, a failed ping is reported at once, with no second attempt.
  return interruptible(*impl_, *lease, ctx, [&]() -> base::Status {
    if (mysql_ping(lease->conn().mysql.get()) != 0)
      return std::unexpected(errorOf(lease->conn().mysql.get()));
    return {};
  });
}

namespace {

// A failed attempt is retried at most once, on a connection opened for it:
// the one it lost has been closed, and the idle ones may have been lost with
// it.
constexpr int kAttempts = 2;

Source sourceFor(int attempt) { return attempt == 1 ? Source::kAny : Source::kNew; }

}  // namespace

base::Result<uint64_t> Db::Exec(const base::Context& ctx, std::string_view text,
                                std::span<const Param> params) {
  for (int attempt = 1;; ++attempt) {
    // The lease lives inside the loop body, so the failed one is given up before the next Acquire
    // and the two never count against max_open together.
    auto lease = impl_->Acquire(ctx, Use::kWrite, sourceFor(attempt));
    if (!lease) return std::unexpected(lease.error());
    auto r = execOn(*impl_, *lease, ctx, text, params);
    // When the connection dies while the answer is awaited, the statement may have run. Repeating
    // an INSERT could then apply it twice, so only IsUnsent errors loop.
    if (r || attempt == kAttempts || !IsUnsent(r.error())) return r;
    CountRetry(Retry::kReconnect);
  }
}

base::Result<Rows> Db::Query(const base::Context& ctx, std::string_view text, std::span<const Param> params) {
  for (int attempt = 1;; ++attempt) {
    auto lease = impl_->Acquire(ctx, Use::kRead, sourceFor(attempt));
    if (!lease) return std::unexpected(lease.error());
    // The local lease is moved from here on; use `state->lease` instead.
    auto state = std::make_unique<Rows::State>(*impl_, std::move(*lease));
    auto st = interruptible(*impl_, *state->lease, ctx, [&] { return state->Start(text, params); });
    if (st) return Rows(std::move(state));
    if (attempt == kAttempts || !IsConnectionLost(st.error())) return std::unexpected(st.error());
    CountRetry(Retry::kReconnect);
  }
}

base::Status Db::QueryEach(const base::Context& ctx, std::string_view text, std::span<const Param> params,
                          const std::function<base::Status(Rows&)>& row) {
  for (int attempt = 1;; ++attempt) {
    auto lease = impl_->Acquire(ctx, Use::kRead, sourceFor(attempt));
    if (!lease) return std::unexpected(lease.error());
    Rows rows(std::make_unique<Rows::State>(*impl_, std::move(*lease)));
    Rows::State& state = *rows.state_;
    bool visited = false;
    // With store=false, rows still come off the socket during Next, so the whole loop, the
    // callback included, has to run inside `interruptible`.
    auto st = interruptible(*impl_, *state.lease, ctx, [&]() -> base::Status {
      if (auto started = state.Start(text, params, /*store=*/false); !started) return started;
      while (rows.Next()) {
        visited = true;
        if (auto visit = row(rows); !visit) {
          state.lease->MarkBroken();  // the rest of the result is still on its way
          return visit;
        }
      }
      // Next returns false both at the end of the rows and on a failure; Err tells them apart.
      return rows.Err();
    });
    // Once a row has been visited, running the query again would visit it twice.
    if (st || visited || attempt == kAttempts || !IsConnectionLost(st.error())) return st;
    CountRetry(Retry::kReconnect);
  }
}

base::Status Db::QueryRow(const base::Context& ctx, std::string_view text, std::span<const Param> params,
                          std::span<const Dest> dests) {
  // Going through Query brings its second attempt along. Any rows after the first are dropped with
  // `rows`.
  auto rows = Query(ctx, text, params);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return st;
    return std::unexpected(ErrNoRows());
  }
  return rows->Scan(dests);
}

base::Result<Tx> Db::Begin(const base::Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto lease = impl_->Acquire(ctx, Use::kWrite, sourceFor(attempt));
    if (!lease) return std::unexpected(lease.error());
    auto state = std::make_unique<Tx::State>(*impl_, std::move(*lease));
    auto r = execOn(*impl_, *state->lease, ctx, "START TRANSACTION", {});
    if (r) {
      // Cleared only once the server has accepted the statement, so a state dropped by a failed
      // attempt does not pass for an open transaction.
      state->done = false;
      return Tx(std::move(state));
    }
    // A lost connection is enough reason here, even if the server had begun the transaction: it
    // rolls back an open transaction when its connection goes.
    if (attempt == kAttempts || !IsConnectionLost(r.error())) return std::unexpected(r.error());
    CountRetry(Retry::kReconnect);
  }
}

}  // namespace quorrel::platform::sql
