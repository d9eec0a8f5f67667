#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "internal/base/error.h"

namespace quorrel::server {

// Turns SIGTERM and SIGINT into a graceful stop. On the first signal:
// `begin` at once (readiness turns false), `drain` once `grace` has passed
// (the server stops accepting and finishes what is in flight), and `stop`
// when `timeout` has passed since the signal, should the drain not have
// ended by then. A second signal ends the process at once, by the signal's
// default action. The steps run on a thread of this object's.
class ShutdownSignals {
 public:
  struct Steps {
    std::function<void()> begin;
    std::function<void()> drain;
    std::function<void()> stop;
  };

  // Blocks SIGTERM and SIGINT in the calling thread, so that threads started
  // from it later inherit the block and the signals reach only the thread
  // this starts. Call before starting other threads. REQUIRES: grace <= timeout.
  [[nodiscard]] static base::Result<std::unique_ptr<ShutdownSignals>> Install(std::chrono::milliseconds grace,
                                                                            std::chrono::milliseconds timeout,
                                                                            Steps steps);
  // Stops watching (the steps that have not run never run); the signals
  // stay blocked.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether a signal has come.
  bool signalled() const noexcept { return signalled_.load(std::memory_order_acquire); }

 private:
  ShutdownSignals(std::chrono::milliseconds grace, std::chrono::milliseconds timeout, Steps steps);
  void run(std::stop_token stop);

  std::chrono::milliseconds grace_;
  std::chrono::milliseconds timeout_;
  Steps steps_;
  std::atomic<bool> signalled_{false};
  std::jthread thread_;
};

}  // namespace quorrel::server
