/*
 * Builds the whole stamped line in memory before writing it, continues after a short write and
 * drops the rest on an error.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <string>

#include "internal/base/instant.h"

namespace quorrel::base {

void LogLine(std::string_view message) {
  const Civil c = Instant::Now().ToCivil();
  std::string line;
  // 20 is ten date bytes, eight clock bytes and two spaces.
  line.reserve(20 + message.size() + 1);
  AppendDate(line, c, '/');
  line.push_back(' ');
  AppendClock(line, c);
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quorrel::base
