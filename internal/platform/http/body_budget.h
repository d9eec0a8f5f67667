#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quorrel::platform::http {

class BodyBudget;

// Bytes taken from a BodyBudget, given back when destroyed. Move-only; empty
// when default-constructed or moved from.
class BodyGrant {
 public:
  BodyGrant() = default;
  BodyGrant(BodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  BodyGrant(BodyGrant&& other) noexcept;
  BodyGrant& operator=(BodyGrant&& other) noexcept;
  ~BodyGrant();

  // Adds the bytes of `more`, taken from the same budget, to this grant.
  void Merge(BodyGrant&& more) noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  friend class BodyBudget;
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// A process-wide bound on the request-body bytes buffered at once. A request
// takes bytes as its body arrives and keeps them until it has been answered;
// one that doesn't fit waits, in arrival order, until others give theirs
// back. One request never holds more than the whole budget: a body larger
// than that takes the whole budget and reads the rest for nothing.
// Thread-safe; share one instance, which must outlive every grant and wait.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Adds `bytes` to `grant` (empty, or of this budget), as far as the grant
  // stays within the limit, when they fit now and nobody waits, and returns
  // true. Otherwise queues `granted`, which runs on the thread that frees
  // the room with a grant of the bytes to merge, and returns false; `ticket`
  // then names the wait for Cancel.
  bool Take(std::size_t bytes, BodyGrant& grant, uint64_t& ticket, std::function<void(BodyGrant)> granted);

  // Adds `bytes` to `grant` (empty, or of this budget) when they fit now and
  // nobody waits, and returns true; else takes nothing and returns false.
  bool TryTake(std::size_t bytes, BodyGrant& grant);

  // Withdraws the wait `ticket`. Returns false when it has already been
  // granted (its callback has run or is running).
  bool Cancel(uint64_t ticket);

  // Drops every wait without running it.
  void DropWaiting();

  // The bytes taken now; for tests and diagnostics.
  std::size_t InUse();

 private:
  friend class BodyGrant;
  void give(std::size_t bytes);

  struct Waiter {
    uint64_t ticket;
    std::size_t bytes;
    std::function<void(BodyGrant)> granted;
  };

  const std::size_t limit_;
  std::mutex mu_;
  std::size_t used_ = 0;       // guarded by mu_
  uint64_t next_ticket_ = 0;   // guarded by mu_
  std::deque<Waiter> waiting_;  // guarded by mu_
};

}  // namespace quorrel::platform::http
