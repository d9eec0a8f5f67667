/*
 * Folds case one byte at a time through LowerASCII, so lengths never change.
 */
#include "internal/base/ascii.h"

#include <algorithm>

namespace quorrel::base {

bool EqualsFold(std::string_view a, std::string_view b) noexcept {
  // Passing both ends makes texts of unequal length differ instead of reading past the shorter
  // one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

std::string LowerCopy(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerASCII);
  return out;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return text;
}

}  // namespace quorrel::base
