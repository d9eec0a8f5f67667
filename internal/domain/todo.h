#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "internal/base/error.h"
#include "internal/base/instant.h"

namespace quorrel::domain {

// One entry of the shared todo list. A plain value; copies are independent.
struct Todo {
  // Empty until assigned; at most 64 characters once stored.
  std::string id{};
  // Must hold a character other than white space; at most 255 once stored.
  std::string title{};
  bool completed = false;
  // The due date as the client wrote it; read back from storage as YYYY-MM-DD.
  std::optional<std::string> due_at{};
  std::string content{};
  // Display order key, ascending; 0 until assigned.
  int64_t sort_order = 0;
  // The zero instant until assigned.
  base::Instant created_at{};
  // Set by the system on every save.
  base::Instant updated_at{};

  // Fails with ErrEmptyTitle when the title, without leading and trailing
  // Unicode white space, is empty. The title itself is left as it is.
  [[nodiscard]] base::Status Validate() const;

  friend bool operator==(const Todo&, const Todo&) = default;
};

enum class TodoErrc {
  kEmptyTitle = 1,
  kPreconditionFailed,
};
const std::error_category& TodoCategory() noexcept;
inline std::error_code make_error_code(TodoErrc e) noexcept {
  return {static_cast<int>(e), TodoCategory()};
}

// "todo title is required". Recognise it with base::Is, also when wrapped.
const base::Error& ErrEmptyTitle();

// "precondition failed": a conditional save found the stored todo, or the
// stored list, other than the one it was made against, and stored nothing.
// Recognise it with base::Is.
const base::Error& ErrPreconditionFailed();

// Whether `text` holds nothing but Unicode white space (an empty text does).
bool IsBlank(std::string_view text);

}  // namespace quorrel::domain

template <>
struct std::is_error_code_enum<quorrel::domain::TodoErrc> : std::true_type {};
