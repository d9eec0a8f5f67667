/*
 * Gives a context its two ways to end and a sleep that either can cut short. Each ending is one
 * shared Error whose code lies in the category defined here, so it is still recognised after
 * wrapping. Err asks the stop token before the clock, and Sleep finishes by calling Err, so both
 * report the same ending.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <mutex>

namespace quorrel::base {

namespace {
class ContextCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.context"; }
  std::string message(int c) const override {
    return c == static_cast<int>(ContextErrc::kCanceled) ? "context canceled"
                                                          : "context deadline exceeded";
  }
};
}  // namespace

const std::error_category& ContextCategory() noexcept {
  static const ContextCategoryImpl kCategory;
  return kCategory;
}

// Never destroyed: threads may still compare against them at exit.
const Error& ErrCanceled() {
  static const auto* const kErr = new Error(ContextErrc::kCanceled, "context canceled");
  return *kErr;
}

const Error& ErrDeadlineExceeded() {
  static const auto* const kErr =
      new Error(ContextErrc::kDeadlineExceeded, "context deadline exceeded");
  return *kErr;
}

Status Context::Err() const {
  if (token_.stop_requested()) return std::unexpected(ErrCanceled());
  if (deadline_ && Clock::now() >= *deadline_) return std::unexpected(ErrDeadlineExceeded());
  return {};
}

Status Sleep(const Context& ctx, Context::Clock::duration d) {
  auto until = Context::Clock::now() + d;
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies `cv`, and the false predicate discards spurious wake-ups, so only a stop
  // request or reaching `until` ends the wait. The mutex guards no data; the wait merely needs
  // one.
  cv.wait_until(lock, ctx.token(), until, [] { return false; });
  return ctx.Err();
}

}  // namespace quorrel::base
