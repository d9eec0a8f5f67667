/*
 * Turns the kernel's text and limits into one set of process figures, and writes them as metric
 * families. Tick counts become seconds and pages become bytes by way of sysconf, and the start
 * time adds the boot time from /proc/stat to the ticks between boot and start. Parsing is strict:
 * a missing or malformed field fails the whole reading, and the writer then emits nothing. Nothing
 * is cached, so each call reads the files again.
 */
#include "internal/platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorrel::platform::metrics {

namespace {

base::Error procError(std::string_view what) {
  return base::Error(std::make_error_code(std::errc::io_error), "metrics: cannot read " + std::string(what));
}

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. False means the file did not open; text that comes back empty is turned down by the
// callers' searches.
bool readFile(const char* path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The whole text must be one unsigned number: empty text, "-1", "12a" and values beyond 64 bits
// all fail.
bool toNumber(std::string_view text, uint64_t& out) {
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

base::Result<ProcessStats> ReadProcessStats() {
  std::string stat;
  if (!readFile("/proc/self/stat", stat)) return std::unexpected(procError("/proc/self/stat"));
  // The command name, field 2, is in parentheses and may hold blanks and
  // parentheses itself: the fields that follow start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::unexpected(procError("/proc/self/stat"));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  // For "7 (a) b) S 1" the rest is " S 1", which splits into "S" and "1".
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    // Without a further separator the search gives npos, and the minimum then takes all that is
    // left.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest = rest.substr(end);
  }
  // Field n (1-based, as proc(5) numbers them) is fields[n - 3].
  const auto field = [&](std::size_t n, uint64_t& out) { return n - 3 < fields.size() && toNumber(fields[n - 3], out); };
  // User time, field 14, is thus fields[11]. A line with too few fields fails the bounds check in
  // `field`.
  uint64_t utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start_ticks) || !field(23, vsize) ||
      !field(24, rss_pages)) {
    return std::unexpected(procError("/proc/self/stat"));
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, and `ticks` is a divisor below.
  if (ticks <= 0 || page <= 0) return std::unexpected(procError("clock ticks and page size"));

  std::string system;
  if (!readFile("/proc/stat", system)) return std::unexpected(procError("/proc/stat"));
  // The newline makes the name match only at the start of a line; the 7 below is the length of
  // this search text.
  const std::size_t btime_at = system.find("\nbtime ");
  uint64_t boot = 0;
  if (btime_at == std::string::npos) return std::unexpected(procError("/proc/stat"));
  {
    const std::string_view line = std::string_view(system).substr(btime_at + 7);
    if (!toNumber(line.substr(0, std::min(line.find('\n'), line.size())), boot)) {
      return std::unexpected(procError("/proc/stat"));
    }
  }

  ProcessStats out;
  // With 100 ticks a second, 250 ticks are 2.5 seconds.
  out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  out.resident_bytes = rss_pages * static_cast<uint64_t>(page);
  out.virtual_bytes = vsize;
  out.start_time_seconds = static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);

  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::unexpected(procError("/proc/self/fd"));
  uint64_t entries = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries, which are no descriptors.
    if (e->d_name[0] != '.') ++entries;
  }
  closedir(dir);
  out.open_fds = entries > 0 ? entries - 1 : 0;  // less the one that read the directory

  rlimit limit{};
  // A failed call is not an error here: the limit stays 0 and the other figures are still
  // returned.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) out.max_fds = limit.rlim_cur;
  return out;
}

void WriteProcessStats(TextWriter& out) {
  const auto stats = ReadProcessStats();
  // A failed reading drops these families from the output without disturbing what else is written
  // to `out`.
  if (!stats) return;
  out.Single("process_cpu_seconds_total", "User and system CPU time spent, in seconds.", Type::kCounter,
             stats->cpu_seconds);
  out.Single("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge, stats->resident_bytes);
  out.Single("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, stats->virtual_bytes);
  out.Single("process_open_fds", "Number of open file descriptors.", Type::kGauge, stats->open_fds);
  out.Single("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, stats->max_fds);
  out.Single("process_start_time_seconds", "Start time of the process since the Unix epoch, in seconds.", Type::kGauge,
             stats->start_time_seconds);
}

}  // namespace quorrel::platform::metrics
