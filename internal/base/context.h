#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace quorrel::base {

enum class ContextErrc {
  kCanceled = 1,
  kDeadlineExceeded = 2,
};
const std::error_category& ContextCategory() noexcept;
inline std::error_code make_error_code(ContextErrc e) noexcept {
  return {static_cast<int>(e), ContextCategory()};
}

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// The cancellation and deadline of one request, or of start-up. A Context is
// a cheap value: it holds a stop token and an optional deadline, and is passed
// by const reference to every port operation, which hands it on unchanged and
// never keeps it past the call. Thread-safe to read from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background() { return Context(); }

  Context() = default;
  Context(std::stop_token token, std::optional<Clock::time_point> deadline)
      : token_(std::move(token)), deadline_(deadline) {}

  const std::stop_token& token() const noexcept { return token_; }
  const std::optional<Clock::time_point>& deadline() const noexcept { return deadline_; }

  // A context with the same cancellation and the earlier of its deadline and `d`.
  Context WithDeadline(Clock::time_point d) const {
    return Context(token_, deadline_ && *deadline_ < d ? *deadline_ : d);
  }

  // Empty while the context is live; ErrCanceled once cancelled, or
  // ErrDeadlineExceeded once the deadline has passed. Cancellation wins when
  // both hold.
  [[nodiscard]] Status Err() const;
  bool Done() const { return !Err().has_value(); }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

// Waits for `d`, or until `ctx` ends if that comes first; returns ctx.Err().
[[nodiscard]] Status Sleep(const Context& ctx, Context::Clock::duration d);

// Owns the cancellation of a context with a deadline. Destroying the scope
// cancels its context, so work started under it stops when the scope ends.
class CancelScope {
 public:
  explicit CancelScope(Context::Clock::duration timeout)
      : ctx_(source_.get_token(), Context::Clock::now() + timeout) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { source_.request_stop(); }

  const Context& ctx() const noexcept { return ctx_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Context ctx_;
};

}  // namespace quorrel::base

template <>
struct std::is_error_code_enum<quorrel::base::ContextErrc> : std::true_type {};
