#pragma once

// Private to platform/http: the threads that run blocking handlers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quorrel::platform::http {

// One thread's wake-up call: Wake() lets the next (or the current) Wait()
// return, once. Wait() spins briefly, then sleeps in the kernel; Wake()
// enters the kernel only when its waiter sleeps there, so that handing work
// to a thread still spinning costs no system call. One waiter; Wake() is
// called at most once per Wait(). Thread-safe.
class Wakeup {
 public:
  void Wake();
  void Wait();

 private:
  // kIdle: nothing to take; kWoken: a Wake() not yet taken; kAsleep: the
  // waiter sleeps in the kernel until Wake().
  enum : uint32_t { kIdle, kWoken, kAsleep };
  std::atomic<uint32_t> state_{kIdle};
};

// Threads that run blocking handlers. The worker that went idle last is
// woken first, so under a steady load the same few threads keep running
// with warm caches, and a hand-over costs one wake-up of one thread. Thread-safe.
//
// Tasks start in the order they were posted, except that tasks which may
// write run on at most `threads - reserved_for_reads` workers at once (never
// fewer than one); beyond that they wait in the queue while reads go past
// them, so that writes stalled on the database never hold every worker.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` threads, named `name`-0, `name`-1, ... Throws when a
  // thread can't be started, after joining those already started.
  WorkerPool(std::size_t threads, std::size_t reserved_for_reads, std::string_view name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` for the next free worker; `reads_only` when the task only
  // reads, and may use the workers kept for reads.
  void Post(Task task, bool reads_only);

  // Runs what is queued, then ends the threads.
  void Join();

 private:
  struct Worker {
    Wakeup wake;
    std::thread thread;
  };

  struct Queued {
    uint64_t seq;
    Task task;
  };

  void run(Worker& self);

  const std::size_t write_limit_;
  std::mutex mu_;
  std::deque<Queued> reads_;
  std::deque<Queued> writes_;
  uint64_t next_ = 0;          // sequence number of the next task posted
  std::size_t writing_ = 0;    // write tasks running
  std::vector<Worker*> idle_;  // most recently idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace quorrel::platform::http
