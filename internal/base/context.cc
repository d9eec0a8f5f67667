#include "internal/base/context.h"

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

}  // namespace quorrel::base
