/*
 * Takes SIGTERM and SIGINT synchronously on a dedicated thread instead of in a signal handler, so
 * the shutdown steps run as ordinary code, free of async-signal limits. Install blocks both
 * signals before it starts that thread, which then collects them with sigtimedwait. Short waits
 * alternate with looks at the stop token, so the destructor can end the thread at any wait.
 */
#include "cmd/server/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/thread_name.h"

namespace quorrel::server {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the watching thread looks whether it should end.
constexpr auto kPoll = 50ms;

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal that came within `wait`, or 0.
int waitSignal(Clock::duration wait) {
  const sigset_t set = shutdownSignals();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero()));
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  // A timeout and an interrupted wait both return -1 and become 0, so callers must loop and check
  // the clock themselves.
  const int sig = sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

// Ends the process as `sig` would have without a handler.
[[noreturn]] void dieBy(int sig) {
  // The default action has to be back before the signal is unblocked and raised; while blocked, a
  // raised signal would only stay pending.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);  // not reached
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::chrono::milliseconds grace, std::chrono::milliseconds timeout, Steps steps)
    : grace_(grace), timeout_(timeout), steps_(std::move(steps)) {}

base::Result<std::unique_ptr<ShutdownSignals>> ShutdownSignals::Install(std::chrono::milliseconds grace,
                                                                      std::chrono::milliseconds timeout,
                                                                      Steps steps) {
  const sigset_t set = shutdownSignals();
  // pthread_sigmask returns the error number and leaves errno alone, hence `rc` in the message.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(base::Error(std::error_code(rc, std::system_category()),
                                       std::string("block shutdown signals: ") + std::strerror(rc)));
  }
  std::unique_ptr<ShutdownSignals> out(new ShutdownSignals(grace, timeout, std::move(steps)));
  // The raw pointer stays valid because the destructor joins the thread before any member goes.
  out->thread_ = std::jthread([self = out.get()](std::stop_token stop) {
    base::NameThisThread("shutdown");
    self->run(std::move(stop));
  });
  return out;
}

ShutdownSignals::~ShutdownSignals() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ShutdownSignals::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (waitSignal(kPoll) == 0) continue;
    signalled_.store(true, std::memory_order_release);
    // Both deadlines count from this instant: with a grace of 5 s and a timeout of 30 s, `stop` is
    // due at 30 s, not 35 s.
    const Clock::time_point at = Clock::now();
    if (steps_.begin) steps_.begin();
    // Each step waits for its moment while listening for a second signal.
    const auto until = [&](Clock::time_point when) {
      while (!stop.stop_requested() && Clock::now() < when) {
        if (const int sig = waitSignal(std::min<Clock::duration>(kPoll, when - Clock::now())); sig != 0) dieBy(sig);
      }
      return !stop.stop_requested();
    };
    if (!until(at + grace_)) return;
    if (steps_.drain) steps_.drain();
    if (!until(at + timeout_)) return;
    if (steps_.stop) steps_.stop();
    // Still here: the stop is under way; a second signal still ends it at once.
    until(Clock::time_point::max());
    return;
  }
}

}  // namespace quorrel::server
