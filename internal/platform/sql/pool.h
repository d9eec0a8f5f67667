#pragma once

// Private to platform/sql: the connections of one Db, and running a call on
// one of them so that the end of its context interrupts it.

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/connection.h"
#include "internal/platform/sql/dsn.h"
#include "internal/platform/sql/pool_options.h"
#include "internal/platform/sql/silence.h"
#include "internal/platform/sql/statement_counts.h"
#include "internal/platform/sql/watchdog.h"

namespace quorrel::platform::sql {

class Pool;

// What a connection is taken for: reads may use every connection, writes
// (statements through Exec, transactions) all but those kept for reads.
enum class Use { kRead, kWrite };

// Which connection may serve: any, or only one opened for this caller. Work
// run again after its connection was lost takes a new one: the idle ones
// were most likely opened to the same server, and may have died with it
// without yet showing it.
enum class Source { kAny, kNew };

// Borrows one connection of a pool; gives it back when destroyed, or closes
// it when it was marked broken.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn, Use use) : pool_(pool), conn_(std::move(conn)), use_(use) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn& conn() const noexcept { return *conn_; }
  void MarkBroken() noexcept { conn_->broken = true; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  Use use_;
};

// The connections of one Db: at most max_open exist at once, idle ones are
// kept for reuse (most recently used first), and writes hold at most all but
// reserved_for_reads of them. Thread-safe.
class Pool {
 public:
  Pool(Config cfg, PoolOptions options) : cfg_(std::move(cfg)), options_(options) {
    if (options_.max_open == 0) options_.max_open = 1;
    write_limit_ = options_.max_open - std::min(options_.reserved_for_reads, options_.max_open - 1);
  }
  ~Pool() { Close(); }

  const Config& config() const noexcept { return cfg_; }
  const PoolOptions& options() const noexcept { return options_; }
  Watchdog& watchdog() noexcept { return watchdog_; }
  StatementCounts& counts() noexcept { return counts_; }
  const StatementCounts& counts() const noexcept { return counts_; }

  // Takes an idle connection that still looks alive, or opens one while
  // fewer than max_open exist, or waits for either until `ctx` ends. A write
  // also waits while writes hold as many connections as they may. A new
  // connection lost while opening (IsConnectionLost) is opened once more.
  // With Source::kNew an idle connection is never taken: one is closed
  // instead when it holds the room a new one needs.
  base::Result<Lease> Acquire(const base::Context& ctx, Use use, Source source = Source::kAny);
  // Takes a connection back from a lease of `use`: kept idle when it is
  // reusable (not broken, and without a transaction open on the server) and
  // there is room, else closed.
  void Release(std::unique_ptr<Conn> conn, Use use);
  // Closes the idle connections; connections in use close when released, and
  // Acquire fails with DriverErrc::kClosed from now on.
  void Close();
  PoolStats Stats() const;

 private:
  // Reads how the server names itself (ServerName), and sends the
  // data-source name's collation and session variables, on a new connection.
  base::Status setUpSession(Lease& lease, const base::Context& ctx);

  // Whether a caller taking a connection for `use` could go on now.
  // REQUIRES: mu_ held.
  bool ready(Use use) const {
    if (closed_) return true;
    if (use == Use::kWrite && writing_ >= write_limit_) return false;
    return !idle_.empty() || open_ < options_.max_open;
  }
  // Wakes one waiter that can go on, a write first when `freed` is a write's
  // slot, else a read first. REQUIRES: mu_ not held.
  void wakeOne(Use freed);

  Config cfg_;
  PoolOptions options_;
  std::size_t write_limit_ = 1;
  mutable std::mutex mu_;
  // Waiters for a connection, by use.
  std::condition_variable_any read_cv_;
  std::condition_variable_any write_cv_;
  std::size_t read_waiters_ = 0;
  std::size_t write_waiters_ = 0;
  // Waiters woken and not yet back under mu_, by use: a second connection
  // freed before a woken waiter has taken the first goes to another waiter.
  std::size_t read_woken_ = 0;
  std::size_t write_woken_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  std::size_t waiters_ = 0;
  uint64_t waits_ = 0;
  std::chrono::nanoseconds wait_time_{0};
  std::size_t writing_ = 0;  // connections held by writes
  bool closed_ = false;
  Watchdog watchdog_;
  StatementCounts counts_;
};

// Runs `op` on the lease's connection so that the end of `ctx` interrupts it,
// and an answer the server will never send ends it (SilenceWatch), and counts
// its outcome in the pool's StatementCounts. An interrupted connection, or one
// that failed in a way that leaves it in doubt, is marked broken; a failure
// interrupted by `ctx` reads as the context's error, one whose answer was
// lost as the lost connection it is.
template <class F>
auto interruptible(Pool& pool, Lease& lease, const base::Context& ctx, F&& op) -> decltype(op()) {
  Conn& conn = lease.conn();
  auto result = [&]() -> decltype(op()) {
    auto r = [&] {
      const Interruptible guard(pool.watchdog(), conn, ctx);
      const SilenceWatch silence(conn, pool.config());
      return op();
    }();
    if (const int why = conn.interrupted.load(); why != kNotInterrupted) {
      lease.MarkBroken();
      if (!r && why != kInterruptAnswerLost) {
        return std::unexpected(why == kInterruptCanceled ? base::ErrCanceled() : base::ErrDeadlineExceeded());
      }
      return r;
    }
    if (!r && breaksConnection(r.error())) {
      lease.MarkBroken();
      if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    }
    return r;
  }();
  pool.counts().Count(result ? nullptr : &result.error());
  return result;
}

}  // namespace quorrel::platform::sql
