/*
 * Install blocks SIGHUP and starts one thread, which waits for the signal in short turns and runs
 * the reloaders under a mutex that Add shares.
 */
#include "cmd/server/reload.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "internal/base/log.h"
#include "internal/base/thread_name.h"

namespace quorrel::server {

namespace {

// How often the watching thread looks whether it should end.
constexpr auto kPoll = std::chrono::milliseconds(50);

sigset_t reloadSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

ReloadSignal::ReloadSignal(std::function<void(std::string_view)> log)
    : log_(log ? std::move(log) : std::function<void(std::string_view)>(base::LogLine)) {}

base::Result<std::unique_ptr<ReloadSignal>> ReloadSignal::Install(std::function<void(std::string_view)> log) {
  const sigset_t set = reloadSignals();
  // pthread_sigmask returns the error number and leaves errno alone, so the error is built from
  // rc.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(base::Error(std::error_code(rc, std::system_category()),
                                       std::string("block SIGHUP: ") + std::strerror(rc)));
  }
  std::unique_ptr<ReloadSignal> out(new ReloadSignal(std::move(log)));
  // The watcher starts with every signal blocked: signals installed after
  // it (SIGTERM for a drain) must never be delivered to it and take their
  // default action there.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  out->thread_ = std::jthread([self = out.get()](std::stop_token stop) {
    base::NameThisThread("reload");
    self->run(std::move(stop));
  });
  // `before` was taken after SIGHUP was blocked, so the caller gets its other signals back and
  // keeps that one blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return out;
}

ReloadSignal::~ReloadSignal() {
  thread_.request_stop();
  // Waits for a reload in progress, else for about one poll interval at most.
  if (thread_.joinable()) thread_.join();
}

void ReloadSignal::Add(std::string name, Reloader reload) {
  std::lock_guard lock(mu_);
  reloaders_.emplace_back(std::move(name), std::move(reload));
}

void ReloadSignal::ReloadAll() {
  // Held while the reloaders run: one that called Add or ReloadAll would deadlock.
  std::lock_guard lock(mu_);
  for (const auto& [name, reload] : reloaders_) {
    const base::Status st = reload();
    if (st) {
      log_("Reloaded " + name);
    } else {
      log_("Reload of " + name + " failed, kept the previous one: " + st.error().text());
    }
  }
}

void ReloadSignal::run(std::stop_token stop) {
  const sigset_t set = reloadSignals();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll);
  // With tv_sec at 0, kPoll must stay below one second; 50 ms gives 50000000.
  const timespec ts{.tv_sec = 0, .tv_nsec = static_cast<long>(ns.count())};
  while (!stop.stop_requested()) {
    // A time-out returns -1 and leads back to the stop check. SIGHUPs arriving during a reload
    // merge into one pending signal.
    if (sigtimedwait(&set, nullptr, &ts) == SIGHUP) ReloadAll();
  }
}

}  // namespace quorrel::server
