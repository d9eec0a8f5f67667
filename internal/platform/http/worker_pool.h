#pragma once

// Private to platform/http: the threads that run blocking handlers.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace quorrel::platform::http {

// Threads that run blocking handlers. The worker that went idle last is
// woken first, so under a steady load the same few threads keep running
// with warm caches, and a hand-over costs one wake-up of one thread. Thread-safe.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` threads. Throws when a thread can't be started, after
  // joining those already started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for the next free worker.
  void Post(Task task);

  // Runs what is queued, then ends the threads.
  void Join();

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::thread thread;
  };

  void run(Worker& self);

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Worker*> idle_;  // most recently idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace quorrel::platform::http
