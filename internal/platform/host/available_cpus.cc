#include "internal/platform/host/available_cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

namespace quorrel::platform::host {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<int64_t> wholeNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The CPUs a quota of `quota` per `period` gives, rounded up; nullopt for
// no quota or a value that makes no sense.
std::optional<std::size_t> quotaCPUs(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

// "max 100000" or "150000 100000".
std::optional<std::size_t> readCPUMax(const CPUSource& source, const std::string& dir) {
  const auto text = source.read_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const auto fields = split(*text, ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return quotaCPUs(wholeNumber(fields[0]), wholeNumber(fields[1]));
}

// cpu.cfs_quota_us is -1 when there is no quota.
std::optional<std::size_t> readCFSQuota(const CPUSource& source, const std::string& dir) {
  const auto quota = source.read_file(dir + "/cpu.cfs_quota_us");
  const auto period = source.read_file(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quotaCPUs(wholeNumber(*quota), wholeNumber(*period));
}

struct Hierarchy {
  bool v2 = false;
  std::string path{};  // the process's group, from /proc/self/cgroup
};

// The hierarchies of /proc/self/cgroup that may hold a CPU quota: the
// unified one ("0::/path") and a v1 one whose controllers include cpu.
std::vector<Hierarchy> hierarchies(std::string_view cgroup) {
  std::vector<Hierarchy> out;
  for (std::string_view line : split(cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      out.push_back({.v2 = true, .path = path});
      continue;
    }
    const auto names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") != names.end()) out.push_back({.v2 = false, .path = path});
  }
  return out;
}

struct Mount {
  std::string root{};   // the group the mount shows at its mount point
  std::string point{};  // where it is mounted
};

// The mount of the hierarchy in /proc/self/mountinfo, whose lines read
// "id parent major:minor root point options [tags] - type source superoptions".
std::optional<Mount> findMount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto before = split(line.substr(0, dash), ' ');
    const auto after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    if (v2) {
      if (after[0] != "cgroup2") continue;
    } else {
      const auto options = split(after[2], ',');
      if (after[0] != "cgroup" || std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    return Mount{.root = std::string(before[3]), .point = std::string(before[4])};
  }
  return std::nullopt;
}

// The smallest quota on the way from the process's group up to the top of
// what the mount shows.
std::optional<std::size_t> hierarchyLimit(const CPUSource& source, const Hierarchy& h, const Mount& mount) {
  std::string relative;
  if (mount.root == "/") {
    relative = h.path;
  } else if (h.path.starts_with(mount.root) &&
             (h.path.size() == mount.root.size() || h.path[mount.root.size()] == '/')) {
    relative = h.path.substr(mount.root.size());
  }
  // A group outside what the mount shows (as in a container that did not get
  // a namespace of its own): the mount's top stands for it.
  std::string dir = mount.point;
  if (!relative.empty() && relative != "/") dir += relative;
  std::optional<std::size_t> limit;
  for (;;) {
    const auto here = h.v2 ? readCPUMax(source, dir) : readCFSQuota(source, dir);
    if (here && (!limit || *here < *limit)) limit = here;
    if (dir.size() <= mount.point.size()) return limit;
    dir.erase(dir.rfind('/'));
    if (dir.size() < mount.point.size()) return limit;
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::size_t affinityCPUs() {
  // Masks as large as the kernel's, however many CPUs it was built for.
  for (std::size_t words = 16; words <= 1024; words *= 2) {
    std::vector<unsigned long> mask(words);
    if (sched_getaffinity(0, words * sizeof(unsigned long), reinterpret_cast<cpu_set_t*>(mask.data())) != 0) {
      if (errno == EINVAL) continue;
      return 0;
    }
    std::size_t count = 0;
    for (const unsigned long w : mask) count += static_cast<std::size_t>(std::popcount(w));
    return count;
  }
  return 0;
}

}  // namespace

CPUSource SystemCPUSource() {
  return CPUSource{
      .affinity = affinityCPUs,
      .online =
          [] {
            const long n = sysconf(_SC_NPROCESSORS_ONLN);
            return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
          },
      .read_file = readWholeFile,
  };
}

std::size_t AvailableCPUs(const CPUSource& source) {
  std::size_t cpus = source.affinity();
  if (cpus == 0) cpus = source.online();
  if (cpus == 0) cpus = 1;
  const auto cgroup = source.read_file("/proc/self/cgroup");
  const auto mountinfo = cgroup ? source.read_file("/proc/self/mountinfo") : std::nullopt;
  if (!mountinfo) return cpus;
  for (const Hierarchy& h : hierarchies(*cgroup)) {
    const auto mount = findMount(*mountinfo, h.v2);
    if (!mount) continue;
    if (const auto limit = hierarchyLimit(source, h, *mount)) cpus = std::min(cpus, *limit);
  }
  return std::max<std::size_t>(cpus, 1);
}

std::size_t AvailableCPUs() { return AvailableCPUs(SystemCPUSource()); }

}  // namespace quorrel::platform::host
