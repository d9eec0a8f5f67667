/*
 * Sleeps and wakes through the raw futex system call. The kernel compares the word and goes to
 * sleep as one step, so a waker must change the word before it wakes, or a waiter may sleep on.
 * Call results are dropped, which makes a time-out, a signal and a changed word look alike to the
 * caller.
 */
#include "internal/base/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace quorrel::base {

namespace {

uint32_t* address(std::atomic<uint32_t>& word) noexcept {
  // The kernel works on a plain 32-bit word, so the atomic must be exactly that.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(&word);
}

}  // namespace

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  if (!deadline) {
    ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return;
  }
  // An absolute time on the monotonic clock, which steady_clock reads.
  const auto since_epoch = deadline->time_since_epoch();
  // Such a time has already passed, and a negative tv_sec would be invalid.
  if (since_epoch.count() <= 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec at{.tv_sec = static_cast<time_t>(seconds.count()),
                    .tv_nsec = static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
  ::syscall(SYS_futex, address(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<uint32_t>& word, int waiters) noexcept {
  ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) noexcept { FutexWake(word, INT_MAX); }

}  // namespace quorrel::base
