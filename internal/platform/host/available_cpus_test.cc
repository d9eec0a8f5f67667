/*
 * Checks the CPU count against made-up systems and then against the real one. Each made-up system
 * is a row of a table: an affinity count, an online count and a map from path to text that stands
 * in for /proc and /sys. The rows reach the code through the three functions of a CPUSource, so
 * control group parsing, the walk up the groups and the rounding run without touching the host.
 * The last test uses the real source and can check only bounds.
 */
#include "internal/platform/host/available_cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

namespace quorrel::platform::host {
namespace {

// The fourth field, "/", is the group shown at the mount point and the fifth is the mount point;
// the type after " - " is what marks it as v2.
constexpr std::string_view kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Only the middle line may match. The first is a tmpfs, and the last has the option cpuset, which
// is not cpu because options are compared whole after splitting at commas.
constexpr std::string_view kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

TEST(AvailableCPUsTest, AffinityLoweredByEveryQuotaAbove) {
  struct Case {
    std::string name;
    // 0 stands for unknown and makes the code fall back to `online`.
    std::size_t affinity;
    std::size_t online;
    // A path left out counts as an unreadable file, so a row lists just the files that matter to
    // it; groups without an entry set no limit.
    std::map<std::string, std::string> files;
    std::size_t want;
  };
  // Copied into std::string because a string_view neither converts implicitly to the map's value
  // type nor can be joined with + in the hybrid row.
  const std::string v2_mount(kV2Mount);
  const std::string v1_mounts(kV1Mounts);
  // Quotas round up: 150000 over 100000 is 249999 / 100000 = 2, and 5000 over 100000 is 104999 /
  // 100000 = 1. With groups above, the smallest wins: 8 and 3 against 16 CPUs give 3. Where the
  // mount root is /kubepods/pod1, it is cut from the group's path, so /c1 is read first and then
  // the top, giving 1 rather than 4. Some rows hold a quota that must not be used: the cpuset,
  // unmounted and unreadable mountinfo rows would each give 1 if their quota files were read.
  const Case cases[] = {
      {"no control groups at all: the affinity mask", 15, 64, {}, 15},
      {"affinity unknown: the CPUs online", 0, 6, {}, 6},
      {"nothing known: one", 0, 0, {}, 1},
      {"v2 without a quota",
       8,
       8,
       {{"/proc/self/cgroup", "0::/app.slice/q.service\n"},
        {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app.slice/q.service/cpu.max", "max 100000\n"}},
       8},
      {"v2 quota of 1.5 CPUs rounds up",
       8,
       8,
       {{"/proc/self/cgroup", "0::/app.slice/q.service\n"},
        {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app.slice/q.service/cpu.max", "150000 100000\n"}},
       2},
      {"v2 quota of a group above is the lower",
       16,
       16,
       {{"/proc/self/cgroup", "0::/app.slice/q.service\n"},
        {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/app.slice/q.service/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}},
       3},
      {"v2 quota above the affinity mask leaves the mask",
       2,
       16,
       {{"/proc/self/cgroup", "0::/q\n"},
        {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/q/cpu.max", "400000 100000\n"}},
       2},
      {"v2 in a container: its group is the mount's top",
       16,
       16,
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", v2_mount}, {"/sys/fs/cgroup/cpu.max", "200000 100000"}},
       2},
      {"v2 group outside what the mount shows: the mount's top",
       16,
       16,
       {{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /kubepods/pod1/c2 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000"}},
       4},
      {"v2 mount root a prefix of the group",
       16,
       16,
       {{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/c1/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000"}},
       1},
      {"v2 text that is not a quota sets no limit",
       8,
       8,
       {{"/proc/self/cgroup", "0::/q\n"},
        {"/proc/self/mountinfo", v2_mount},
        {"/sys/fs/cgroup/q/cpu.max", "lots 100000\n"}},
       8},
      {"v2 zero period sets no limit",
       8,
       8,
       {{"/proc/self/cgroup", "0::/q\n"}, {"/proc/self/mountinfo", v2_mount}, {"/sys/fs/cgroup/q/cpu.max", "100000 0"}},
       8},
      {"v2 quota below one CPU: one",
       8,
       8,
       {{"/proc/self/cgroup", "0::/q\n"}, {"/proc/self/mountinfo", v2_mount}, {"/sys/fs/cgroup/q/cpu.max", "5000 100000"}},
       1},
      {"v1 quota",
       12,
       12,
       {{"/proc/self/cgroup", "5:cpuset:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", v1_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without a quota (-1)",
       12,
       12,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", v1_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       12},
      {"v1 quota without its period sets no limit",
       12,
       12,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", v1_mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"}},
       12},
      {"v1 cpuset controller alone holds no quota",
       12,
       12,
       {{"/proc/self/cgroup", "5:cpuset:/docker/abc\n"},
        {"/proc/self/mountinfo", v1_mounts},
        {"/sys/fs/cgroup/cpuset/docker/abc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/docker/abc/cpu.cfs_period_us", "100000\n"}},
       12},
      {"hybrid: the v1 quota counts beside an unlimited v2",
       12,
       12,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/a\n0::/a\n"},
        {"/proc/self/mountinfo", v1_mounts + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/unified/a/cpu.max", "max 100000"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "400000"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000"}},
       4},
      {"a group whose hierarchy is not mounted sets no limit",
       6,
       6,
       {{"/proc/self/cgroup", "0::/q\n"}, {"/proc/self/mountinfo", v1_mounts}, {"/sys/fs/cgroup/q/cpu.max", "100000 100000"}},
       6},
      {"mountinfo unreadable sets no limit",
       6,
       6,
       {{"/proc/self/cgroup", "0::/q\n"}, {"/sys/fs/cgroup/q/cpu.max", "100000 100000"}},
       6},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; as EXPECT_EQ does not stop the test, the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    // The lambdas hold `c` by reference, which is fine as `source` lives no longer than this pass
    // of the loop.
    const CPUSource source{
        .affinity = [&] { return c.affinity; },
        .online = [&] { return c.online; },
        .read_file = [&](const std::string& path) -> std::optional<std::string> {
          const auto it = c.files.find(path);
          // Returns nullopt rather than empty text, since that is how a CPUSource reports a file
          // it can't read.
          if (it == c.files.end()) return std::nullopt;
          return it->second;
        },
    };
    EXPECT_EQ(AvailableCPUs(source), c.want);
  }
}

// The true count depends on the affinity and quotas of the machine running the test, so no exact
// value can be expected.
TEST(AvailableCPUsTest, SystemCountIsWithinTheMachine) {
  const std::size_t n = AvailableCPUs();
  EXPECT_GE(n, 1u);
  // hardware_concurrency may return 0 when the count is unknown; the max keeps the upper bound
  // from falling below the guaranteed 1.
  EXPECT_LE(n, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace quorrel::platform::host
