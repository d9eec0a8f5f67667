#include "internal/domain/todo.h"

namespace quorrel::domain {

namespace {

class TodoCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.todo"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(TodoErrc::kPreconditionFailed) ? "precondition failed" : "todo title is required";
  }
};

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i] and advances i; an invalid byte decodes to
// U+FFFD, which is not white space.
char32_t next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  // A stray continuation byte or a sequence cut off by the end uses up only its first byte.
  if (extra < 0 || i + static_cast<size_t>(extra) > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For E3 80 80, extra is 2 and the mask 0x0F, so c goes
  // 3, 0xC0, 0x3000, an ideographic space.
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so the next call decodes it as a start of its own.
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

}  // namespace

const std::error_category& TodoCategory() noexcept {
  static const TodoCategoryImpl kCategory;
  return kCategory;
}

// Never destroyed: threads may still compare against it at exit.
const base::Error& ErrEmptyTitle() {
  static const auto* const kErr = new base::Error(TodoErrc::kEmptyTitle, "todo title is required");
  return *kErr;
}

const base::Error& ErrPreconditionFailed() {
  static const auto* const kErr = new base::Error(TodoErrc::kPreconditionFailed, "precondition failed");
  return *kErr;
}

bool IsBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The call to next moves i by at least one byte, which is what ends the loop.
    if (!isSpace(next(text, i))) return false;
  }
  return true;
}

base::Status Todo::Validate() const {
  if (IsBlank(title)) return std::unexpected(ErrEmptyTitle());
  return {};
}

}  // namespace quorrel::domain
