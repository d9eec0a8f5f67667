#pragma once

// Private to platform/http: the server behind ListenAndServe.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/listen_address.h"
#include "internal/platform/http/request_reader.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/session.h"
#include "internal/platform/http/worker_pool.h"

namespace quorrel::platform::http {

// Accepts connections on one listener and runs their sessions on `io_threads`
// I/O threads, blocking handlers on its worker pool. Each I/O thread runs an
// event loop of its own; new connections go to the loops in turn, and every
// step of a connection runs on the thread of its loop.
class Server {
 public:
  Server(Front front, const ServerOptions& options)
      : front_(std::move(front)),
        fixed_(options.headers),
        body_budget_(options.body_budget),
        head_budget_(options.head_budget),
        limits_{.header_bytes = options.max_header_bytes,
                .header_fields = options.max_header_fields,
                .body_bytes = options.max_body_bytes,
                .framing_bytes = std::min(options.max_header_bytes, kMaxFramingBytes)},
        timeouts_(options.timeouts),
        tls_(options.tls),
        observers_(options.observers),
        name_(options.name),
        loops_(makeLoops(std::max<std::size_t>(options.io_threads, 1))),
        workers_(std::max<std::size_t>(options.workers, 1), options.workers_reserved_for_reads,
                 options.name + "-work"),
        max_admissions_(std::max<std::size_t>(options.max_admissions, 1)),
        admissions_(std::max<std::size_t>(options.admission_threads, 1), 0, options.name + "-admit"),
        acceptor_(*loops_[0]),
        backoff_(*loops_[0]),
        watch_timer_(*loops_[0]),
        idle_timer_(*loops_[0]),
        on_idle_(options.on_idle),
        idle_after_(options.idle_after) {}

  // Sessions waiting for body budget go first, while the loops still exist.
  // Streams are cut off from their sources, which may outlive the loops.
  ~Server() {
    body_budget_.DropWaiting();
    detachStreams();
  }

  [[nodiscard]] base::Status Listen(const ListenAddress& address);
  uint16_t Port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  // Accepts and serves until the listener fails or Stop is called.
  base::Error Serve();
  // Thread-safe.
  void Stop() {
    net::post(*loops_[0], [this] { fail(ErrServerClosed()); });
  }
  // Stops accepting and closes connections as their requests end; Serve
  // returns ErrServerClosed once none is left. Thread-safe.
  void Drain() {
    net::post(*loops_[0], [this] { startDrain(); });
  }
  bool draining() const noexcept { return draining_.load(std::memory_order_relaxed); }
  // Every session is tracked, to find the idle ones when draining or out of
  // descriptors; Track and Untrack are called by each session once.
  void Track(Session& session);
  void Untrack(Session& session);
  const std::vector<RequestObserver*>& observers() const noexcept { return observers_; }

  const Front& front() const { return front_; }
  // Has the client of blocking request `generation` watched once it has
  // run for a while. Most requests end sooner, and a watch costs system
  // calls on every request it is set up for.
  void WatchLater(const std::shared_ptr<Session>& session, uint64_t generation);
  // Notes that a request came in, for the idle watch. Written only when it
  // changes, so that I/O threads do not take the line from each other on
  // every request.
  void CountRequest() {
    if (!requested_.load(std::memory_order_relaxed)) requested_.store(true, std::memory_order_relaxed);
  }
  WorkerPool& workers() { return workers_; }
  // The pool of admission checks, and a place in it: false when
  // max_admissions are queued or running. Thread-safe.
  WorkerPool& admissions() { return admissions_; }
  bool TakeAdmission() {
    if (admitting_.fetch_add(1, std::memory_order_relaxed) < max_admissions_) return true;
    admitting_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void GiveAdmission() { admitting_.fetch_sub(1, std::memory_order_relaxed); }
  BodyBudget& bodyBudget() { return body_budget_; }
  BodyBudget& headBudget() { return head_budget_; }
  const RequestLimits& limits() const noexcept { return limits_; }
  const Timeouts& timeouts() const noexcept { return timeouts_; }
  const FixedFields& fixedFields() const noexcept { return fixed_; }
  std::stop_token shutdownToken() const { return shutdown_.get_token(); }

  // An answer of the server's own, in the plain-text error form. Called on
  // any thread.
  Response ErrorResponse(int status, std::string_view message) const {
    Response res;
    WriteError(res, status, message);
    return res;
  }

 private:
  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void watchIdle();
  void startWatchTimer();
  void onWatchTick();
  void startDrain();
  void detachStreams();
  std::size_t closeIdle(std::size_t most);
  void fail(base::Error err) {
    if (!failed_.exchange(true)) error_ = std::move(err);
    for (const auto& loop : loops_) loop->stop();
  }
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(std::size_t n) {
    std::vector<std::unique_ptr<net::io_context>> loops;
    // Each loop has one thread: the hint lets Asio skip what sharing needs.
    for (std::size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
      // A loop opens its descriptors (epoll, eventfd, timerfd) with its
      // first socket: open them now, while descriptors are sure to be left,
      // not when that socket comes, which may be while they run out.
      const tcp::socket first(*loops.back());
    }
    return loops;
  }

  // Declared so that handlers still queued in `loops_` and `workers_` are
  // destroyed while everything they may touch still exists.
  Front front_;
  const FixedFields fixed_;
  // Before loops_: sessions still queued there give their grants back to it.
  BodyBudget body_budget_;
  BodyBudget head_budget_;
  const RequestLimits limits_;
  const Timeouts timeouts_;
  const std::function<std::shared_ptr<const TlsContext>()> tls_;
  std::stop_source shutdown_;
  // Sessions that outlive a stop end while `loops_` is destroyed, and reach these.
  std::atomic<bool> failed_{false};
  std::optional<base::Error> error_;
  std::vector<RequestObserver*> observers_;
  std::atomic<bool> draining_{false};
  std::mutex sessions_mu_;
  // The tracked sessions, oldest first, linked through Session::next_.
  Session* sessions_ = nullptr;
  Session* newest_ = nullptr;
  const std::string name_;  // of the threads, as ServerOptions::name says
  // One event loop per I/O thread; the first also runs the listener and the
  // server's own timers.
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::size_t next_loop_ = 0;  // the loop of the next connection; on loops_[0]
  WorkerPool workers_;
  const std::size_t max_admissions_;
  std::atomic<std::size_t> admitting_{0};
  WorkerPool admissions_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  std::mutex watch_mu_;
  // Requests registered since the last tick, and in the period before it.
  // The tick timer runs while either holds one.
  std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> watch_new_, watch_due_;
  net::steady_timer watch_timer_;
  net::steady_timer idle_timer_;
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::atomic<bool> requested_{false};  // since the idle watch last looked
  bool busy_since_idle_ = false;
};

}  // namespace quorrel::platform::http
