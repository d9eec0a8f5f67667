#include "internal/handler/list_cache.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "internal/base/futex.h"
#include "internal/base/scope_exit.h"

namespace quorrel::handler {

namespace {

// Waits on `cv` until `done` holds or `ctx` ends; fails with ctx's error then.
template <typename Done>
base::Status waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                       Done done) {
  if (ctx.deadline()) {
    cv.wait_until(lock, ctx.token(), *ctx.deadline(), done);
  } else {
    cv.wait(lock, ctx.token(), done);
  }
  return ctx.Err();
}

}  // namespace

ListCache::ListCache(Clock::duration max_age, std::size_t max_reads, std::function<Clock::time_point()> now)
    : max_age_(max_age), max_reads_(std::max<std::size_t>(max_reads, 1)), now_(std::move(now)) {}

bool ListCache::fresh(Clock::time_point now) const {
  return kept_.entry != nullptr && kept_.generation == generation_ && now - kept_.read_at < max_age_;
}

void ListCache::keep(std::shared_ptr<const Entry> entry, Clock::time_point read_at, uint64_t generation) {
  if (generation != generation_) return;
  if (kept_.entry != nullptr && kept_.generation == generation && kept_.read_at > read_at) return;
  kept_ = Kept{.entry = std::move(entry), .read_at = read_at, .generation = generation};
}

std::shared_ptr<const ListCache::Entry> ListCache::sameAsKept(std::shared_ptr<const Entry> entry) const {
  if (kept_.entry != nullptr && kept_.entry->tag == entry->tag) return kept_.entry;
  return entry;
}

struct ListCache::Run {
  enum : uint32_t {
    kWaiting,     // not yet ended; led, or not yet shared by anyone
    kLeaderless,  // not begun, and the caller that was to begin it left
    kDone,        // ended: `outcome` holds
  };
  std::atomic<uint32_t> state{kWaiting};
  // Written once, before `state` turns kDone.
  base::Result<std::shared_ptr<const Entry>> outcome =
      std::unexpected(base::Internal("list cache: the list read ended abnormally"));
  bool led = false;  // guarded by mu_: a caller begins it, or will
  // The writes noted before its read began.
  uint64_t generation = 0;
  // Whether others may share it: a run begun at once has none to wake.
  bool shared = false;

  void End(base::Result<std::shared_ptr<const Entry>> r) {
    outcome = std::move(r);
    state.store(kDone, std::memory_order_release);
    if (shared) base::FutexWakeAll(state);
  }
};

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::Get(const base::Context& ctx,
                                                                     const Loader& load) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (fresh(now_())) return kept_.entry;
    if (getting_ == nullptr) break;
    // Someone is reading the list already. An entry that only aged is still
    // the list as it was a moment ago; after a write, wait for that read,
    // which serves if it began after the write.
    if (kept_.entry != nullptr && kept_.generation == generation_) return kept_.entry;
    const std::shared_ptr<Run> run = getting_;
    lock.unlock();
    if (auto waited = share(*run, ctx); !waited) return std::unexpected(waited.error());
    if (run->outcome && run->generation == generation_.load()) return run->outcome;
    lock.lock();
  }
  const auto run = std::make_shared<Run>();
  run->led = run->shared = true;
  getting_ = run;
  return execute(*run, load, lock);
}

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::Load(const base::Context& ctx,
                                                                      const Loader& load) {
  std::unique_lock lock(mu_);
  if (next_ == nullptr && reading_ < max_reads_) {
    ++reading_;
    Run run;
    run.led = true;
    return execute(run, load, lock);
  }
  // Every slot reads: wait for the next run to begin, which is after this
  // call, and share it.
  if (next_ == nullptr) {
    next_ = std::make_shared<Run>();
    next_->shared = true;
  }
  const std::shared_ptr<Run> run = next_;
  if (run->led) {
    lock.unlock();
    auto leads = share(*run, ctx);
    if (!leads) return std::unexpected(leads.error());
    if (!*leads) return run->outcome;
    lock.lock();
  }
  run->led = true;
  run->state.store(Run::kWaiting, std::memory_order_relaxed);
  if (auto st = lead(*run, lock, ctx); !st) return std::unexpected(st.error());
  return execute(*run, load, lock);
}

base::Result<bool> ListCache::share(Run& run, const base::Context& ctx) {
  // The end of `ctx` wakes every caller sharing the run; each looks again.
  const std::stop_callback wake(ctx.token(), [&run] { base::FutexWakeAll(run.state); });
  for (;;) {
    const uint32_t state = run.state.load(std::memory_order_acquire);
    if (state == Run::kDone) return false;
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    if (state == Run::kLeaderless) {
      const std::lock_guard lock(mu_);
      if (!run.led) {
        run.led = true;
        run.state.store(Run::kWaiting, std::memory_order_relaxed);
        return true;
      }
    }
    base::FutexWait(run.state, state, ctx.deadline());
  }
}

base::Status ListCache::lead(Run& run, std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  if (auto st = waitUntil(slot_, lock, ctx, [this] { return reading_ < max_reads_; }); !st) {
    // Another caller sharing the run, or the next to come, begins it.
    run.led = false;
    run.state.store(Run::kLeaderless, std::memory_order_relaxed);
    lock.unlock();
    base::FutexWakeAll(run.state);
    return st;
  }
  ++reading_;
  if (next_.get() == &run) next_.reset();
  return {};
}

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::execute(Run& run, const Loader& load,
                                                                         std::unique_lock<std::mutex>& lock) {
  run.generation = generation_;
  const Clock::time_point read_at = now_();
  lock.unlock();
  base::Result<std::shared_ptr<const Entry>> outcome =
      std::unexpected(base::Internal("list cache: the list read ended abnormally"));
  // Whatever happens to the run, a throwing loader included, it is no longer
  // under way (a read of Load gives its slot back) and those sharing it hear
  // of its end: they would otherwise wait for as long as their clients stay.
  const base::ScopeExit ended([&] {
    if (!lock.owns_lock()) lock.lock();
    const bool of_get = getting_.get() == &run;
    if (of_get) {
      getting_.reset();
    } else {
      --reading_;
    }
    lock.unlock();
    if (!of_get) slot_.notify_one();
    run.End(outcome);
  });
  auto entry = load();
  std::shared_ptr<const Entry> read =
      entry ? std::make_shared<const Entry>(std::move(*entry)) : std::shared_ptr<const Entry>();
  lock.lock();
  if (entry) {
    outcome = sameAsKept(std::move(read));
    keep(*outcome, read_at, run.generation);
  } else {
    outcome = std::unexpected(entry.error());
  }
  // A copy: `ended` still hands `outcome` to those sharing the run.
  return base::Result<std::shared_ptr<const Entry>>(outcome);
}

std::shared_ptr<const ListCache::Entry> ListCache::Fresh() {
  const std::lock_guard lock(mu_);
  return fresh(now_()) ? kept_.entry : nullptr;
}

std::size_t ListCache::SizeHint() {
  const std::lock_guard lock(mu_);
  return kept_.entry != nullptr ? kept_.entry->body.size() : 0;
}

void ListCache::Invalidate() {
  const std::lock_guard lock(mu_);
  ++generation_;
}

}  // namespace quorrel::handler
