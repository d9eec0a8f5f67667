/*
 * Copies at most 15 bytes into a zero-filled 16-byte buffer, so the text given to pthread is
 * always null-terminated.
 */
#include "internal/base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace quorrel::base {

void NameThisThread(std::string_view name) noexcept {
  std::array<char, 16> text{};
  name = name.substr(0, std::min(name.size(), text.size() - 1));
  std::copy(name.begin(), name.end(), text.begin());
  (void)pthread_setname_np(pthread_self(), text.data());
}

}  // namespace quorrel::base
