/*
 * Interrupts connections whose deadline passes, from one thread that sleeps until the earliest
 * entry of an ordered map. Cancellation takes another path: the stop callback interrupts the
 * connection directly.
 */
#include "internal/platform/sql/watchdog.h"

#include "internal/base/thread_name.h"
#include "internal/platform/sql/connection.h"

namespace quorrel::platform::sql {

Watchdog::Watchdog()
    : thread_([this](std::stop_token stop) {
        base::NameThisThread("sql-watchdog");
        run(stop);
      }) {}

Watchdog::Key Watchdog::Add(Clock::time_point deadline, Conn* conn) {
  std::lock_guard lock(mu_);
  // The counter keeps entries with equal deadlines apart, in order of arrival.
  const Key key{deadline, next_++};
  const bool earliest = entries_.empty() || key < entries_.begin()->first;
  entries_.emplace(key, conn);
  if (earliest) cv_.notify_one();
  return key;
}

void Watchdog::Remove(const Key& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

void Watchdog::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    const Clock::time_point next = entries_.begin()->first.first;
    if (Clock::now() >= next) {
      // Runs with mu_ held, so Remove waits for an interrupt in progress and the connection cannot
      // go away under it.
      entries_.begin()->second->Interrupt(kInterruptDeadline);
      entries_.erase(entries_.begin());
      continue;
    }
    cv_.wait_until(lock, stop, next,
                   [&] { return entries_.empty() || entries_.begin()->first.first < next; });
  }
}

void Interruptible::OnStop::operator()() const noexcept { conn->Interrupt(kInterruptCanceled); }

}  // namespace quorrel::platform::sql
