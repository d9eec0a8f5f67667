#include "internal/handler/list_cache.h"

#include <algorithm>
#include <utility>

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

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::Get(const base::Context& ctx,
                                                                     const Loader& load) {
  std::unique_lock lock(mu_);
  for (;;) {
    const Clock::time_point now = now_();
    if (fresh(now)) return kept_.entry;
    if (!loading_) break;
    // Someone is reading the list already. An entry that only aged is still
    // the list as it was a moment ago; after a write, wait for the new read.
    if (kept_.entry != nullptr && kept_.generation == generation_) return kept_.entry;
    if (auto st = waitUntil(loaded_, lock, ctx, [this] { return !loading_; }); !st) {
      return std::unexpected(st.error());
    }
  }
  loading_ = true;
  const uint64_t generation = generation_;
  const Clock::time_point read_at = now_();
  lock.unlock();
  // The read ends on every path, a throwing loader's too: the callers waiting
  // for it would otherwise wait for as long as their clients stay.
  base::ScopeExit done_loading([&] {
    if (!lock.owns_lock()) lock.lock();
    loading_ = false;
    loaded_.notify_all();
  });
  auto entry = load();
  lock.lock();
  if (!entry) return std::unexpected(entry.error());
  auto shared = sameAsKept(std::make_shared<const Entry>(std::move(*entry)));
  keep(shared, read_at, generation);
  return shared;
}

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::Load(const base::Context& ctx,
                                                                      const Loader& load) {
  std::unique_lock lock(mu_);
  // Runs numbered from `wanted` on began after this call.
  const uint64_t wanted = reads_begun_ + 1;
  for (;;) {
    if (newest_ended_ >= wanted) return newest_read_;
    if (reading_ < max_reads_) break;
    if (auto st = waitUntil(read_, lock, ctx, [&] { return reading_ < max_reads_ || newest_ended_ >= wanted; });
        !st) {
      return std::unexpected(st.error());
    }
  }
  ++reading_;
  const uint64_t run = ++reads_begun_;
  const uint64_t generation = generation_;
  const Clock::time_point read_at = now_();
  base::Result<std::shared_ptr<const Entry>> outcome =
      std::unexpected(base::Internal("list cache: the list read ended abnormally"));
  // Whatever happens to the run, those waiting on it hear of its end. A run
  // that ends after a newer one leaves the newer one's outcome for them.
  const base::ScopeExit ended([&] {
    if (!lock.owns_lock()) lock.lock();
    --reading_;
    if (run > newest_ended_) {
      newest_ended_ = run;
      newest_read_ = outcome;
    }
    read_.notify_all();
  });
  lock.unlock();
  auto entry = load();
  std::shared_ptr<const Entry> read =
      entry ? std::make_shared<const Entry>(std::move(*entry)) : std::shared_ptr<const Entry>();
  lock.lock();
  if (entry) {
    outcome = sameAsKept(std::move(read));
    keep(*outcome, read_at, generation);
  } else {
    outcome = std::unexpected(entry.error());
  }
  // A copy: `ended` still hands `outcome` to the waiters once this returns.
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
