#include "internal/platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/thread_name.h"
#include "internal/platform/http/listen_address.h"
#include "internal/platform/http/server_internal.h"
#include "internal/platform/http/session.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {

namespace {

using namespace std::chrono_literals;

// How long a blocking request runs before its client is watched for leaving
// (between one and two of these).
constexpr auto kWatchDelay = 10ms;
// Idle connections closed each time accepting finds no descriptor left.
constexpr std::size_t kIdleClosedAtOnce = 16;

class ServerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.http.server"; }
  std::string message(int) const override { return "server closed"; }
};

const std::error_category& serverCategory() noexcept {
  static const ServerCategory kCategory;
  return kCategory;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still serves
}

}  // namespace

base::Status Server::Listen(const ListenAddress& address) {
  const auto fail_at = [&](std::string_view op, const boost::system::error_code& ec) {
    return std::unexpected(
        base::Error(std::error_code(ec.value(), std::system_category()),
                    "listen tcp " + address.shown + ": " + std::string(op) + ": " + base::LowerFirst(ec.message())));
  };
  boost::system::error_code ec;
  // Opens and binds the acceptor; the step that failed, or nothing.
  const auto open_and_bind = [&](const tcp::endpoint& endpoint, bool dual_stack) -> std::string_view {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return "socket";
    if (dual_stack) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) return "setsockopt";
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return "setsockopt";
    acceptor_.bind(endpoint, ec);
    if (ec) return "bind";
    return {};
  };
  std::string_view failed;
  if (address.ip) {
    failed = open_and_bind(tcp::endpoint(*address.ip, address.port), false);
  } else {
    // Every interface: one dual-stack socket where IPv6 works, else IPv4.
    failed = open_and_bind(tcp::endpoint(tcp::v6(), address.port), true);
    if (!failed.empty() && (failed != "bind" || ec == boost::system::errc::address_not_available)) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      failed = open_and_bind(tcp::endpoint(tcp::v4(), address.port), false);
    }
  }
  if (!failed.empty()) return fail_at(failed, ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail_at("listen", ec);
  return base::OK();
}
base::Error Server::Serve() {
  accept();
  if (on_idle_) watchIdle();
  const auto run = [this](net::io_context& loop, std::size_t index) {
    base::NameThisThread(name_ + "-io-" + std::to_string(index));
    // A throwing completion handler loses its own operation, not the server.
    for (;;) {
      try {
        loop.run();
        return;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> threads;
  {
    // The loops run until the server stops (fail): one may be out of work
    // a while, before connections come to it or while its sessions' watches
    // are on the first loop's timer.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> running;
    for (const auto& loop : loops_) running.push_back(net::make_work_guard(*loop));
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back(run, std::ref(*loops_[i]), i);
    run(*loops_[0], 0);
  }
  for (std::thread& t : threads) t.join();
  // Handlers still running see their contexts cancelled; wait for them.
  shutdown_.request_stop();
  workers_.Join();
  admissions_.Join();
  if (error_) return *error_;
  return base::Internal("http: server stopped");
}

void Server::accept() {
  // A loop has one thread, so a connection's steps can't overlap and need
  // no strand.
  net::io_context& loop = *loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  acceptor_.async_accept(loop.get_executor(),
                         [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!ec) {
    delay_ = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Peers that vanish without a word are found by keep-alive probes.
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    const int seconds = 15;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    std::make_shared<Session>(*this, std::move(socket), tls_ ? tls_() : nullptr)->Start();
    accept();
    return;
  }
  if (draining()) return;  // the listener was closed to drain
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !acceptor_.is_open()) {
    boost::system::error_code ignored;
    const tcp::endpoint local = acceptor_.local_endpoint(ignored);
    fail(base::Error(std::error_code(ec.value(), std::system_category()),
                     "accept tcp " + showEndpoint(local.address(), local.port()) + ": " +
                         base::LowerFirst(ec.message())));
    return;
  }
  if (ec == net::error::connection_aborted) {
    accept();
    return;
  }
  // Out of descriptors: connections waiting for their next request make
  // room for new clients, the oldest first, and accepting resumes at once.
  if ((ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system) &&
      closeIdle(kIdleClosedAtOnce) > 0) {
    backoff_.expires_after(1ms);
    backoff_.async_wait([this](beast::error_code) { accept(); });
    return;
  }
  // Out of descriptors or memory, or something passing: try again later,
  // waiting longer each time so that a lasting shortage costs no CPU.
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
  backoff_.expires_after(delay_);
  backoff_.async_wait([this](beast::error_code) { accept(); });
}

void Server::WatchLater(const std::shared_ptr<Session>& session, uint64_t generation) {
  std::lock_guard lock(watch_mu_);
  const bool ticking = !watch_new_.empty() || !watch_due_.empty();
  watch_new_.emplace_back(session, generation);
  if (!ticking) startWatchTimer();
}

// Called with watch_mu_ held.
void Server::startWatchTimer() {
  watch_timer_.expires_after(kWatchDelay);
  watch_timer_.async_wait([this](beast::error_code ec) {
    if (!ec) onWatchTick();
  });
}

// Requests registered before the previous tick have run at least one
// period: their clients get watched.
void Server::onWatchTick() {
  std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> arming;
  {
    std::lock_guard lock(watch_mu_);
    std::swap(arming, watch_due_);
    std::swap(watch_due_, watch_new_);
    if (!watch_due_.empty()) startWatchTimer();
  }
  for (const auto& [weak, generation] : arming) {
    if (const auto session = weak.lock()) session->WatchIfPending(generation);
  }
}

// Looks once per idle period whether requests came in since the last look;
// the first quiet period after a busy one calls on_idle.
void Server::watchIdle() {
  idle_timer_.expires_after(idle_after_);
  idle_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (requested_.exchange(false, std::memory_order_relaxed)) {
      busy_since_idle_ = true;
    } else if (busy_since_idle_) {
      busy_since_idle_ = false;
      on_idle_();
    }
    watchIdle();
  });
}

void Server::Track(Session& session) {
  std::lock_guard lock(sessions_mu_);
  session.prev_ = newest_;
  if (newest_ != nullptr) newest_->next_ = &session;
  newest_ = &session;
  if (sessions_ == nullptr) sessions_ = &session;
}

void Server::Untrack(Session& session) {
  bool last = false;
  {
    std::lock_guard lock(sessions_mu_);
    if (session.prev_ != nullptr) session.prev_->next_ = session.next_;
    if (session.next_ != nullptr) session.next_->prev_ = session.prev_;
    if (sessions_ == &session) sessions_ = session.next_;
    if (newest_ == &session) newest_ = session.prev_;
    last = sessions_ == nullptr;
  }
  if (last && draining() && !failed_.load()) fail(ErrServerClosed());
}

// Closes up to `most` of the oldest sessions that wait for a request none
// of which has arrived; returns how many it asked to close.
std::size_t Server::closeIdle(std::size_t most) {
  std::vector<std::shared_ptr<Session>> idle;
  {
    std::lock_guard lock(sessions_mu_);
    for (Session* s = sessions_; s != nullptr && idle.size() < most; s = s->next_) {
      if (!s->LooksIdle()) continue;
      if (auto live = s->weak_from_this().lock()) idle.push_back(std::move(live));
    }
  }
  for (const auto& s : idle) s->CloseIfIdle();
  return idle.size();
}

// On an I/O thread.
void Server::startDrain() {
  if (draining_.exchange(true)) return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    for (Session* s = sessions_; s != nullptr; s = s->next_) {
      // A session whose last holder is gone is being destroyed: it unlinks itself.
      if (auto live = s->weak_from_this().lock()) sessions.push_back(std::move(live));
    }
  }
  if (sessions.empty()) return fail(ErrServerClosed());
  for (const auto& s : sessions) s->CloseIfIdle();
}

// No I/O thread runs any more.
void Server::detachStreams() {
  std::lock_guard lock(sessions_mu_);
  for (Session* s = sessions_; s != nullptr; s = s->next_) s->DetachStream();
}

const base::Error& ErrServerClosed() {
  static const auto* const kErr = new base::Error(std::error_code(1, serverCategory()), "http: Server closed");
  return *kErr;
}

base::Status ListenAndServe(std::string_view address, Front front, const ServerOptions& options) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  raiseOpenFileLimit();
  auto server = std::make_unique<Server>(std::move(front), options);
  if (auto st = server->Listen(*parsed); !st) return st;
  if (options.on_listening) options.on_listening(server->Port());
  const std::stop_callback on_stop(options.stop, [&server] { server->Stop(); });
  const std::stop_callback on_drain(options.drain, [&server] { server->Drain(); });
  return std::unexpected(server->Serve());
}

}  // namespace quorrel::platform::http
