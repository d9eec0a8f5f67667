/*
 * Builds errors whose identity is their code: Wrap puts context before the text and keeps the
 * code, while Internal draws its code from the category defined here, which has one message for
 * every value.
 */
#include "internal/base/error.h"

namespace quorrel::base {

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  return Error(code_, std::move(text));
}

namespace {
class BaseCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.base"; }
  std::string message(int) const override { return "internal error"; }
};
}  // namespace

const std::error_category& ErrcCategory() noexcept {
  static const BaseCategory kCategory;
  return kCategory;
}

Error Internal(std::string text) { return Error(Errc::kInternal, std::move(text)); }

}  // namespace quorrel::base
