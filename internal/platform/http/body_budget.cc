/*
 * Shares one byte limit among many holders, queueing in arrival order those that don't fit. Bytes
 * are charged to used_ under mu_ before a grant for them exists, and a grant's destructor or move
 * assignment returns them through give. Freed room goes to waiters from the front of the queue,
 * whose callbacks run after mu_ is released.
 */
#include "internal/platform/http/body_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorrel::platform::http {

BodyGrant::BodyGrant(BodyGrant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyGrant& BodyGrant::operator=(BodyGrant&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyGrant::~BodyGrant() {
  if (budget_ != nullptr) budget_->give(bytes_);
}

// Clearing `more` keeps its destructor from giving back bytes this grant now owns.
void BodyGrant::Merge(BodyGrant&& more) noexcept {
  if (more.budget_ == nullptr) return;
  budget_ = more.budget_;
  bytes_ += std::exchange(more.bytes_, 0);
  more.budget_ = nullptr;
}

bool BodyBudget::Take(std::size_t bytes, BodyGrant& grant, uint64_t& ticket,
                      std::function<void(BodyGrant)> granted) {
  // With a limit of 100 and a grant of 70, a request for 50 shrinks to 30. The inner min keeps the
  // subtraction from wrapping.
  bytes = std::min(bytes, limit_ - std::min(limit_, grant.bytes_));
  if (bytes == 0) return true;
  const std::lock_guard lock(mu_);
  if (waiting_.empty() && limit_ - used_ >= bytes) {
    used_ += bytes;
    // Safe under mu_ because Merge empties the temporary; otherwise its destructor would call give
    // and lock mu_ again.
    grant.Merge(BodyGrant(*this, bytes));
    return true;
  }
  ticket = ++next_ticket_;
  waiting_.push_back({ticket, bytes, std::move(granted)});
  return false;
}

// Unlike Take, this doesn't cap `bytes`, so a request above the limit always fails.
bool BodyBudget::TryTake(std::size_t bytes, BodyGrant& grant) {
  if (bytes == 0) return true;
  const std::lock_guard lock(mu_);
  if (!waiting_.empty() || limit_ - used_ < bytes) return false;
  used_ += bytes;
  grant.Merge(BodyGrant(*this, bytes));
  return true;
}

bool BodyBudget::Cancel(uint64_t ticket) {
  std::vector<Waiter> ready;
  bool found = false;
  {
    const std::lock_guard lock(mu_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiting_.end()) return false;
    found = true;
    const bool first = it == waiting_.begin();
    waiting_.erase(it);
    // The one that left may have held back smaller ones behind it.
    if (first) {
      // With limit 100 and 60 used, cancelling a leading wait for 50 lets a following 30 through.
      while (!waiting_.empty() && limit_ - used_ >= waiting_.front().bytes) {
        used_ += waiting_.front().bytes;
        ready.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
  }
  for (Waiter& w : ready) w.granted(BodyGrant(*this, w.bytes));
  return found;
}

void BodyBudget::DropWaiting() {
  std::deque<Waiter> dropped;
  {
    const std::lock_guard lock(mu_);
    // Swapping lets the callbacks be destroyed after mu_ is released, since a grant captured in
    // one would lock it again.
    dropped.swap(waiting_);
  }
}

std::size_t BodyBudget::InUse() {
  const std::lock_guard lock(mu_);
  return used_;
}

void BodyBudget::give(std::size_t bytes) {
  std::vector<Waiter> ready;
  {
    const std::lock_guard lock(mu_);
    used_ -= bytes;
    while (!waiting_.empty() && limit_ - used_ >= waiting_.front().bytes) {
      used_ += waiting_.front().bytes;
      ready.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  // Outside the lock: a callback may take or give back bytes itself.
  for (Waiter& w : ready) w.granted(BodyGrant(*this, w.bytes));
}

}  // namespace quorrel::platform::http
