#pragma once

// Private to platform/sql: ending statements whose context ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace quorrel::platform::sql {

class Conn;

// Ends statements whose context's deadline passes: one thread per Db that
// sleeps until the earliest registered deadline. Thread-safe.
class Watchdog {
 public:
  using Clock = base::Context::Clock;
  using Key = std::pair<Clock::time_point, uint64_t>;

  Watchdog();

  // Interrupts `conn` (kInterruptDeadline) once `deadline` passes, unless the
  // entry is removed first. REQUIRES: `conn` outlives the entry.
  Key Add(Clock::time_point deadline, Conn* conn);

  // Once Remove returns, the connection is not (and will not be) interrupted
  // for this entry.
  void Remove(const Key& key);

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, Conn*> entries_;
  uint64_t next_ = 0;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

// Interrupts `conn` when `ctx` is cancelled or its deadline passes, for as
// long as it lives.
class Interruptible {
 public:
  Interruptible(Watchdog& watchdog, Conn& conn, const base::Context& ctx)
      : watchdog_(watchdog), on_stop_(ctx.token(), OnStop{&conn}) {
    if (ctx.deadline()) key_ = watchdog.Add(*ctx.deadline(), &conn);
  }
  ~Interruptible() {
    if (key_) watchdog_.Remove(*key_);
  }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  struct OnStop {
    Conn* conn;
    void operator()() const noexcept;
  };
  Watchdog& watchdog_;
  std::stop_callback<OnStop> on_stop_;
  std::optional<Watchdog::Key> key_;
};

}  // namespace quorrel::platform::sql
