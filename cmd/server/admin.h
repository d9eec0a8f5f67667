#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/http/router.h"
#include "internal/platform/metrics/registry.h"

namespace quorrel::server {

// Whether the service should be sent traffic: not once draining has begun,
// and otherwise only while the database answers a ping within kPingTimeout.
// A ping's outcome is kept for kCacheFor, and concurrent checks wait for the
// one ping in progress, so that probes, however frequent, ping at most once
// a second. Thread-safe.
class Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPingTimeout{1000};
  static constexpr std::chrono::milliseconds kCacheFor{1000};

  // `ping` checks the database within the context's deadline; `now` is the clock.
  explicit Readiness(std::function<base::Status(const base::Context&)> ping,
                     std::function<Clock::time_point()> now = Clock::now);

  // Empty when ready; else the reason, "draining" or "database: <error>".
  [[nodiscard]] base::Status Check();
  // From now on Check fails with "draining". Safe from any thread.
  void StartDraining() noexcept { draining_.store(true, std::memory_order_relaxed); }
  bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }

 private:
  std::function<base::Status(const base::Context&)> ping_;
  std::function<Clock::time_point()> now_;
  std::atomic<bool> draining_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> checked_at_;
  base::Status last_;
};

// Registers the admin routes on `router`, each answering GET and HEAD (other
// methods: 405 "method not allowed"):
//   /livez    200 "ok" while the process serves;
//   /readyz   200 "ok" when `readiness` says so, else 503 with the reason;
//   /metrics  the registry in the Prometheus text format.
// `readiness` and `registry` must outlive the router.
void registerAdminRoutes(platform::http::Router& router, Readiness& readiness,
                         const platform::metrics::Registry& registry);

}  // namespace quorrel::server
