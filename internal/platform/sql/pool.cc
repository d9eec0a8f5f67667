#include "internal/platform/sql/pool.h"

#include <string>

#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/statement.h"

namespace quorrel::platform::sql {

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_), use_);
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx, Use use, Source source) {
  const bool write = use == Use::kWrite;
  std::unique_lock lock(mu_);
  // While this caller waits for a connection it counts among the waiters;
  // each wait adds its time, and the call counts once among the waits.
  // (A plain time and flag: g++ 12 takes an optional for uninitialised here.)
  std::chrono::steady_clock::time_point waited_since{};
  bool waiting = false;
  bool waited = false;
  // A connection lost while it opened (a balancer in front of the servers
  // dropping it as a server dies, say) carried nothing of the caller's:
  // another is opened, once.
  bool opened_again = false;
  const auto openAgain = [&](const base::Error& err) {
    if (opened_again || !IsConnectionLost(err)) return false;
    opened_again = true;
    counts_.CountRetry(Retry::kReconnect);
    return true;
  };
  const auto stop_waiting = [&] {
    if (!waiting) return;
    --waiters_;
    wait_time_ += std::chrono::steady_clock::now() - waited_since;
    waiting = false;
  };
  for (;;) {
    stop_waiting();  // `mu_` is held at the top of every round
    if (closed_) return std::unexpected(base::Error(DriverErrc::kClosed, "sql: database is closed"));
    if (auto st = ctx.Err(); !st) {
      // A wake-up this caller may have taken goes to another waiter.
      lock.unlock();
      wakeOne(Use::kRead);
      return std::unexpected(st.error());
    }
    if (source == Source::kNew && ready(use) && !idle_.empty() && open_ >= options_.max_open) {
      // The least recently used idle connection makes room.
      std::unique_ptr<Conn> conn = std::move(idle_.front());
      idle_.erase(idle_.begin());
      --open_;
      lock.unlock();
      conn.reset();  // closing talks to the server
      lock.lock();
      continue;
    }
    if (source == Source::kAny && ready(use) && !idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (write) ++writing_;
      lock.unlock();
      if (conn->LooksAlive()) return Lease(this, std::move(conn), use);
      conn.reset();
      lock.lock();
      --open_;
      if (write) --writing_;
      continue;
    }
    if (ready(use) && open_ < options_.max_open) {
      ++open_;
      if (write) ++writing_;
      lock.unlock();
      auto mysql = dial(cfg_, ctx);
      if (!mysql) {
        lock.lock();
        --open_;
        if (write) --writing_;
        if (openAgain(mysql.error())) continue;
        lock.unlock();
        wakeOne(use);
        return std::unexpected(mysql.error());
      }
      {
        Lease lease(this, std::make_unique<Conn>(std::move(*mysql)), use);
        auto st = setUpSession(lease, ctx);
        if (st) return lease;
        lease.MarkBroken();
        if (!openAgain(st.error())) return std::unexpected(st.error());
      }
      lock.lock();
    }
    waited_since = std::chrono::steady_clock::now();
    waiting = true;
    ++waiters_;
    if (!waited) {
      waited = true;
      ++waits_;
    }
    std::condition_variable_any& cv = write ? write_cv_ : read_cv_;
    std::size_t& waiters = write ? write_waiters_ : read_waiters_;
    std::size_t& woken = write ? write_woken_ : read_woken_;
    // Called once before the first sleep, then once after every wake-up,
    // which counts off one waiter on its way (this one, or, after a wake-up
    // of its own, one woken for it): never more are counted woken than wait,
    // and one woken to find nothing sleeps again counted as sleeping.
    bool slept = false;
    const auto go_on = [&] {
      if (slept && woken > 0) --woken;
      slept = true;
      return ready(use);
    };
    ++waiters;
    if (ctx.deadline()) {
      cv.wait_until(lock, ctx.token(), *ctx.deadline(), go_on);
    } else {
      cv.wait(lock, ctx.token(), go_on);
    }
    --waiters;
  }
}

void Pool::wakeOne(Use freed) {
  bool wake_write = false;
  bool wake_read = false;
  {
    std::lock_guard lock(mu_);
    // Waiters already woken will take what was freed before: wake one more
    // only when one still sleeps.
    const bool write_can = write_waiters_ > write_woken_ && ready(Use::kWrite);
    const bool read_can = read_waiters_ > read_woken_ && ready(Use::kRead);
    wake_write = write_can && (freed == Use::kWrite || !read_can);
    wake_read = read_can && !wake_write;
    if (wake_write) ++write_woken_;
    if (wake_read) ++read_woken_;
  }
  if (wake_write) write_cv_.notify_one();
  if (wake_read) read_cv_.notify_one();
}

void Pool::Release(std::unique_ptr<Conn> conn, Use use) {
  // A connection whose server still has a transaction open (a COMMIT or
  // ROLLBACK that failed, a caller's own START TRANSACTION) would run the
  // next borrower's writes inside it, never to be committed: closing it rolls
  // the transaction back.
  const bool reusable = !conn->broken && conn->interrupted.load() == kNotInterrupted &&
                        !conn->InTransaction();
  {
    std::lock_guard lock(mu_);
    if (use == Use::kWrite) --writing_;
    if (reusable && !closed_ && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(conn));
    }
  }
  if (conn) {
    conn.reset();  // outside the lock: closing talks to the server
    std::lock_guard lock(mu_);
    --open_;
  }
  wakeOne(use);
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  const std::size_t n = idle.size();
  idle.clear();
  {
    std::lock_guard lock(mu_);
    open_ -= n;
  }
  read_cv_.notify_all();
  write_cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return {.open = open_, .idle = idle_.size(), .waiters = waiters_, .waits = waits_, .wait_time = wait_time_};
}

base::Status Pool::setUpSession(Lease& lease, const base::Context& ctx) {
  auto server = interruptible(*this, lease, ctx, [&] { return ServerName(lease.conn()); });
  if (!server) return std::unexpected(server.error());
  lease.conn().server = std::move(*server);
  if (cfg_.session_vars.empty() && cfg_.collation.empty()) return {};
  std::string text;
  if (!cfg_.collation.empty()) {
    text = "SET NAMES " + cfg_.charset + " COLLATE " + cfg_.collation;
  }
  // The names are identifiers and the values plain words, numbers or quoted
  // strings: ParseDSN accepts nothing else.
  for (const auto& [name, value] : cfg_.session_vars) {
    text.append(text.empty() ? "SET SESSION `" : ", SESSION `").append(name).append("` = ").append(value);
  }
  auto r = interruptible(*this, lease, ctx, [&] { return execText(lease.conn(), text); });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace quorrel::platform::sql
