#pragma once

#include <algorithm>
#include <chrono>
#include <random>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/sql/sql.h"

// How the MySQL adapters run a write again after the server undid it.
namespace quorrel::infra::mysql {

namespace sql = platform::sql;

// Failures after which the server has undone the work, so that it can run
// again from its start: a deadlock victim or, on a Galera cluster, a
// transaction that lost the certification of its changes (1213, the whole
// transaction undone, COMMIT included); a lock wait time-out (1205, the
// statement undone, and the transaction then abandoned). Concurrent batches
// and saves of neighbouring or equal identifiers meet these. On a cluster a
// transaction may also be rolled back under a statement that reports success
// (DriverErrc::kTxEnded).
inline bool isConflict(const base::Error& err) {
  return sql::IsServerError(err, sql::kErrLockDeadlock) || sql::IsServerError(err, sql::kErrLockWaitTimeout) ||
         err.code() == sql::DriverErrc::kTxEnded;
}

// Attempts at most, conflicts and a lost connection together.
constexpr int kAttempts = 8;
// Runs again after a lost connection at most. More than one: when a node of
// a cluster dies, the connection taken for the next run may have been
// routed to it before the load balancer noticed, and be lost as well.
constexpr int kReplays = 3;

// Waits a short random time, longer after each attempt (up to a quarter of a
// second), so that the two sides of a conflict don't meet again at once.
// Fails when `ctx` ends first.
inline base::Status backOff(const base::Context& ctx, int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int most = std::min(4 << attempt, 250);
  return base::Sleep(ctx, std::chrono::milliseconds(std::uniform_int_distribution<int>(1, most)(random)));
}

// What one attempt tells the retry loop.
struct Attempt {
  // Whether the work may run again after its connection was lost: running
  // it twice has the effect of running it once, or the loss came before
  // anything could have been committed.
  bool replayable = false;
};

// Runs `once` (which takes an Attempt&) until it succeeds, again after a
// conflict, and again (kReplays times at most) after a lost connection when
// the attempt allows it; kAttempts times at most, with a pause before each new attempt. Counts each
// new attempt in `db`'s retries.
template <class F>
base::Status retry(sql::Db& db, const base::Context& ctx, F&& once) {
  int replays = 0;
  for (int attempt = 1;; ++attempt) {
    Attempt a;
    base::Status st = once(a);
    if (st || attempt == kAttempts) return st;
    if (isConflict(st.error())) {
      db.CountRetry(sql::Retry::kConflict);
    } else {
      if (replays == kReplays || !a.replayable || !sql::IsConnectionLost(st.error())) return st;
      ++replays;
      db.CountRetry(sql::Retry::kReconnect);
    }
    if (auto slept = backOff(ctx, attempt); !slept) return slept;
  }
}

}  // namespace quorrel::infra::mysql
