#include "internal/platform/http/worker_pool.h"

#include <utility>

namespace quorrel::platform::http {

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      auto worker = std::make_unique<Worker>();
      Worker* w = worker.get();
      workers_.push_back(std::move(worker));
      w->thread = std::thread([this, w] { run(*w); });
    }
  } catch (...) {
    // The threads already started must end before their pool goes.
    Join();
    throw;
  }
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task task) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake != nullptr) wake->wake.release();
}

void WorkerPool::Join() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) w->wake.release();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::run(Worker& self) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&self);
    lock.unlock();
    self.wake.acquire();
  }
}

}  // namespace quorrel::platform::http
