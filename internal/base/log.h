#pragma once

#include <string_view>

namespace quorrel::base {

// Writes "YYYY/MM/DD HH:MM:SS <message>\n" in local time to standard error,
// as one write so that lines from several threads never interleave.
void LogLine(std::string_view message);

}  // namespace quorrel::base
