#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/http/content_coding.h"

namespace quorrel::handler {

// The last list answer of this process, body and entity tag, kept so that
// clients asking "has the list changed?" don't each cost a list query.
//
// An entry serves for at most `max_age` after the read that made it began,
// and never after a write through this process has been noted (Invalidate),
// so a client always sees its own writes and another instance's writes
// within `max_age`. One caller at a time reads the list again: while it does,
// the others keep the previous entry when only its age ran out, and wait for
// the new one after a write. Thread-safe; share one instance.
class ListCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::string body{};  // the exact bytes of a 200 answer
    std::string tag{};   // the strong entity tag of `body`
    // The gzip form of `body`, made for the first answer that asks for it
    // and shared by all later ones: one compression per version of the list.
    std::shared_ptr<platform::http::GzipOnce> gzip = std::make_shared<platform::http::GzipOnce>();
  };
  using Loader = std::function<base::Result<Entry>()>;

  // At most `max_reads` (at least one) runs of Load read the list at once.
  explicit ListCache(Clock::duration max_age, std::size_t max_reads = 1,
                     std::function<Clock::time_point()> now = Clock::now);

  // The current entry, or a new one from `load`. Fails with load's error, or
  // with the context's error when `ctx` ends while waiting for another
  // caller's load.
  [[nodiscard]] base::Result<std::shared_ptr<const Entry>> Get(const base::Context& ctx, const Loader& load);

  // The list as read by a run of `load` that began after this call: for
  // callers that must see the list as it is, including every write
  // acknowledged before they asked. Up to `max_reads` runs at once: a caller
  // that finds one free begins a run of its own; the others wait, and share
  // the next run to begin, so many such callers cost one read and hold one
  // copy. The entry is kept unless a write was noted meanwhile.
  // Fails with load's error, or with the context's error when `ctx` ends
  // while waiting.
  [[nodiscard]] base::Result<std::shared_ptr<const Entry>> Load(const base::Context& ctx, const Loader& load);

  // The entry Get would answer with at once (kept, younger than `max_age`,
  // no write noted since its read began); null otherwise. Never waits and
  // never reads the list.
  std::shared_ptr<const Entry> Fresh();

  // Notes a write through this process: no entry read before now is used
  // again. Call it once the write has ended, whatever its outcome.
  void Invalidate();

  // The body size of the entry kept last, fresh or not; 0 when none. A hint
  // for sizing the next body at once.
  std::size_t SizeHint();

 private:
  struct Kept {
    std::shared_ptr<const Entry> entry;
    Clock::time_point read_at{};  // when the read that made it began
    uint64_t generation = 0;      // writes noted before that read began
  };

  // REQUIRES: mu_ held. Whether `kept_` may answer without a new read.
  bool fresh(Clock::time_point now) const;
  // REQUIRES: mu_ held. The entry kept when `entry` holds the same bytes,
  // else `entry`: answers of one version of the list then share one copy of
  // it, and one compressed copy, however many reads made them.
  std::shared_ptr<const Entry> sameAsKept(std::shared_ptr<const Entry> entry) const;
  // REQUIRES: mu_ held. Keeps an entry whose read began at `read_at` under
  // `generation`, unless a write was noted since or a newer read is kept.
  void keep(std::shared_ptr<const Entry> entry, Clock::time_point read_at, uint64_t generation);

  const Clock::duration max_age_;
  const std::size_t max_reads_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  Kept kept_;  // guarded by mu_
  // Writes noted; changed under mu_, read without it by a caller that
  // waited for a read of Get.
  std::atomic<uint64_t> generation_{0};

  // A read of the list, by Load or by Get. Those who share it sleep on
  // `state` and read `outcome` without taking mu_: a run's end wakes them all
  // at once, none queueing behind another for a lock.
  struct Run;
  // Waits, as one of those sharing `run`, for its end; true when the run
  // lost the caller that was to begin it and this caller now leads it.
  base::Result<bool> share(Run& run, const base::Context& ctx);
  // Waits, leading `run`, for a free read slot and takes it; the run then
  // begins. Fails when `ctx` ends first, leaving the run to another caller.
  // REQUIRES: `lock` holds mu_.
  base::Status lead(Run& run, std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  // Reads the list for `run`, which holds a read slot or is `getting_`,
  // keeps the entry and ends the run. REQUIRES: `lock` holds mu_; it is
  // released.
  base::Result<std::shared_ptr<const Entry>> execute(Run& run, const Loader& load, std::unique_lock<std::mutex>& lock);

  // The run that begins next, if callers wait for a free read slot to
  // begin it; the runs reading; the caller leading `next_` waits on
  // `slot_` for one of them to end. All guarded by mu_.
  std::shared_ptr<Run> next_;
  std::size_t reading_ = 0;
  std::condition_variable_any slot_;
  // The read of Get under way, if any: one at a time, and the callers that
  // wait for it share it as those of Load share theirs. Guarded by mu_.
  std::shared_ptr<Run> getting_;
};

}  // namespace quorrel::handler
