#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quorrel::base {

// An error: a code that callers compare to recognise the error, and a text for
// people. The code is the identity; the text is never compared.
class Error {
 public:
  Error(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  std::error_code code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }

  // Returns "<context>: <text>" with the same code, so that `Is` still
  // recognises the wrapped error.
  [[nodiscard]] Error Wrap(std::string_view context) const;

 private:
  std::error_code code_;
  std::string text_;
};

// Whether `err` is `target` or wraps it.
inline bool Is(const Error& err, const Error& target) { return err.code() == target.code(); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status OK() { return {}; }

// Errors of the process's own making that have no better category.
enum class Errc {
  kInternal = 1,
};
const std::error_category& ErrcCategory() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ErrcCategory()}; }

// An error with a code of the `Errc` category: for failures callers only pass on.
Error Internal(std::string text);

}  // namespace quorrel::base

template <>
struct std::is_error_code_enum<quorrel::base::Errc> : std::true_type {};
