/*
 * Answers liveness, readiness and metrics requests on a router. A readiness request runs Check,
 * which either reuses the last ping's outcome or pings again under the mutex that guards that
 * outcome and its time; an atomic flag overrides both once draining starts. The routes pass
 * through one wrapper that settles the method before a handler runs.
 */
#include "cmd/server/admin.h"

#include <string>

#include "internal/platform/metrics/exposition.h"

namespace quorrel::server {

namespace http = platform::http;

Readiness::Readiness(std::function<base::Status(const base::Context&)> ping,
                     std::function<Clock::time_point()> now)
    : ping_(std::move(ping)), now_(std::move(now)) {}

base::Status Readiness::Check() {
  // Read before the lock, so a draining answer need not wait up to a second behind another
  // caller's ping.
  if (draining()) return std::unexpected(base::Internal("draining"));
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (!checked_at_ || now - *checked_at_ >= kCacheFor) {
    base::CancelScope scope(kPingTimeout);
    last_ = ping_(scope.ctx());
    if (!last_) last_ = std::unexpected(last_.error().Wrap("database"));
    // The age counts from the ping's end. A ping begun at 0 ms that times out at 1000 ms is kept
    // until 2000 ms; counted from its start it would be stale at once, and callers queued on the
    // mutex would each ping in turn.
    checked_at_ = now_();
  }
  // Draining may have begun during the ping.
  if (draining()) return std::unexpected(base::Internal("draining"));
  return last_;
}

namespace {

// Wraps `handler` so that it answers only GET and HEAD.
http::HandlerFunc readOnly(http::HandlerFunc handler) {
  return [handler = std::move(handler)](http::Response& res, const http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.headers.Set("Allow", "GET, HEAD");
      return http::WriteError(res, 405, "method not allowed");
    }
    res.headers.Set("Cache-Control", "no-store");
    handler(res, req);
  };
}

void writeText(http::Response& res, int status, std::string body) {
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.status = status;
  res.body = std::move(body);
}

}  // namespace

void registerAdminRoutes(http::Router& router, Readiness& readiness, const platform::metrics::Registry& registry) {
  router.Handle("/livez", readOnly([](http::Response& res, const http::Request&) { writeText(res, 200, "ok\n"); }),
                http::Execution::kInline);
  // A ping may wait up to its time-out: off the I/O thread.
  router.Handle("/readyz",
                readOnly([&readiness](http::Response& res, const http::Request&) {
                  const base::Status st = readiness.Check();
                  if (!st) return http::WriteError(res, 503, st.error().text());
                  writeText(res, 200, "ok\n");
                }),
                http::Execution::kBlocking);
  router.Handle("/metrics",
                readOnly([&registry](http::Response& res, const http::Request&) {
                  res.headers.Set("Content-Type", std::string(platform::metrics::kTextContentType));
                  res.body = registry.Scrape();
                }),
                http::Execution::kBlocking);
}

}  // namespace quorrel::server
