#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/platform/metrics/exposition.h"

namespace quorrel::platform::metrics {

// What the kernel reports of this process (Linux /proc).
struct ProcessStats {
  double cpu_seconds = 0;        // user and system time
  uint64_t resident_bytes = 0;   // resident set
  uint64_t virtual_bytes = 0;    // address space
  uint64_t open_fds = 0;         // open descriptors
  uint64_t max_fds = 0;          // soft limit of open descriptors
  double start_time_seconds = 0; // start, in seconds since the Unix epoch
};

// Reads /proc/self/stat, /proc/self/fd, /proc/stat and the descriptor limit.
// Fails when /proc is not mounted or reads otherwise than expected.
[[nodiscard]] base::Result<ProcessStats> ReadProcessStats();

// Writes the process families under their conventional names
// (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds); nothing when they can't be read.
void WriteProcessStats(TextWriter& out);

}  // namespace quorrel::platform::metrics
