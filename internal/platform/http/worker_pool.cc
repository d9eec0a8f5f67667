#include "internal/platform/http/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/futex.h"
#include "internal/base/thread_name.h"

namespace quorrel::platform::http {

namespace {

// Spins before sleeping, as the standard library's waits do: a few rounds
// on the CPU, then a few yields, which on a host with fewer cores than
// threads lets the thread that will wake this one run first.
constexpr int kSpins = 12;
constexpr int kYields = 4;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void Wakeup::Wake() {
  if (state_.exchange(kWoken, std::memory_order_release) == kAsleep) base::FutexWake(state_, 1);
}

void Wakeup::Wait() {
  for (int i = 0; i < kSpins + kYields; ++i) {
    if (state_.load(std::memory_order_acquire) == kWoken) {
      state_.store(kIdle, std::memory_order_relaxed);
      return;
    }
    if (i < kSpins) {
      relax();
    } else {
      ::sched_yield();
    }
  }
  for (;;) {
    uint32_t seen = kIdle;
    if (state_.compare_exchange_strong(seen, kAsleep, std::memory_order_acquire) || seen == kAsleep) {
      base::FutexWait(state_, kAsleep);  // returns at once when Wake() came first
      continue;
    }
    // seen == kWoken, read with acquire by the exchange that failed: taken.
    state_.store(kIdle, std::memory_order_relaxed);
    return;
  }
}

WorkerPool::WorkerPool(std::size_t threads, std::size_t reserved_for_reads, std::string_view name)
    : write_limit_(threads - std::min(reserved_for_reads, threads - 1)) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      auto worker = std::make_unique<Worker>();
      Worker* w = worker.get();
      workers_.push_back(std::move(worker));
      w->thread = std::thread([this, w, named = std::string(name) + "-" + std::to_string(i)] {
        base::NameThisThread(named);
        run(*w);
      });
    }
  } catch (...) {
    // The threads already started must end before their pool goes.
    Join();
    throw;
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task, bool reads_only) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    (reads_only ? reads_ : writes_).push_back({next_++, std::move(task)});
    if (!idle_.empty() && (reads_only || writing_ < write_limit_)) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake != nullptr) wake->wake.Wake();
}

void WorkerPool::Join() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) w->wake.Wake();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::run(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    const bool may_write = !writes_.empty() && writing_ < write_limit_;
    if (may_write && (reads_.empty() || writes_.front().seq < reads_.front().seq)) {
      Task task = std::move(writes_.front().task);
      writes_.pop_front();
      ++writing_;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken
      lock.lock();
      --writing_;
      // This worker takes the read that came first; a write that waited for
      // the slot just given back runs on a sleeping worker.
      if (!writes_.empty() && !reads_.empty() && reads_.front().seq < writes_.front().seq && !idle_.empty()) {
        Worker* wake = idle_.back();
        idle_.pop_back();
        wake->wake.Wake();
      }
      continue;
    }
    if (!reads_.empty()) {
      Task task = std::move(reads_.front().task);
      reads_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    // Writes still queued are run by the workers that hold their slots.
    if (stopping_) return;
    idle_.push_back(&self);
    lock.unlock();
    self.wake.Wait();
    lock.lock();
  }
}

}  // namespace quorrel::platform::http
