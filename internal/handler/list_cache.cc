#include "internal/handler/list_cache.h"

#include <utility>

#include "internal/base/scope_exit.h"

namespace quorrel::handler {

ListCache::ListCache(Clock::duration max_age, std::function<Clock::time_point()> now)
    : max_age_(max_age), now_(std::move(now)) {}

bool ListCache::fresh(Clock::time_point now) const {
  return kept_.entry != nullptr && kept_.generation == generation_ && now - kept_.read_at < max_age_;
}

void ListCache::keep(std::shared_ptr<const Entry> entry, Clock::time_point read_at, uint64_t generation) {
  if (generation != generation_) return;
  if (kept_.entry != nullptr && kept_.generation == generation && kept_.read_at > read_at) return;
  kept_ = Kept{.entry = std::move(entry), .read_at = read_at, .generation = generation};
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
    const auto done = [this] { return !loading_; };
    if (ctx.deadline()) {
      loaded_.wait_until(lock, ctx.token(), *ctx.deadline(), done);
    } else {
      loaded_.wait(lock, ctx.token(), done);
    }
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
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
  auto shared = std::make_shared<const Entry>(std::move(*entry));
  keep(shared, read_at, generation);
  return shared;
}

base::Result<std::shared_ptr<const ListCache::Entry>> ListCache::Load(const Loader& load) {
  std::unique_lock lock(mu_);
  const uint64_t generation = generation_;
  const Clock::time_point read_at = now_();
  lock.unlock();
  auto entry = load();
  if (!entry) return std::unexpected(entry.error());
  auto shared = std::make_shared<const Entry>(std::move(*entry));
  lock.lock();
  keep(shared, read_at, generation);
  return shared;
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
