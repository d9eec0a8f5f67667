#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quorrel::platform::host {

// What AvailableCPUs asks of the system, replaceable in tests.
struct CPUSource {
  // The CPUs the process may run on (its affinity mask); 0 when unknown.
  std::function<std::size_t()> affinity;
  // The CPUs the system has online; 0 when unknown.
  std::function<std::size_t()> online;
  // The whole text of a file such as /proc/self/cgroup; nullopt when it
  // can't be read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};

// The source that asks this process's kernel: sched_getaffinity, the CPUs
// online, and the files under /proc and /sys.
CPUSource SystemCPUSource();

// How many CPUs' worth of time this process may use at once: the CPUs of its
// affinity mask (the CPUs online when unknown), lowered by the CPU quota of
// its control group and of every group above it, cgroup v2 (cpu.max) or v1
// (cpu.cfs_quota_us over cpu.cfs_period_us), rounded up. Control groups
// are found through /proc/self/cgroup and /proc/self/mountinfo; a file that
// is missing or unreadable sets no limit. Always at least 1.
std::size_t AvailableCPUs(const CPUSource& source);

// AvailableCPUs(SystemCPUSource()).
std::size_t AvailableCPUs();

}  // namespace quorrel::platform::host
