// The pool's default size: physical cores of the affinity mask within the cgroup CPU quota, read from a
// directory standing in for / (its /proc and /sys files written per case).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CpuBudget.h"

namespace {

namespace fs = std::filesystem;
using mlx::core::detail::usableCores;

using Files = std::map<std::string, std::string>;

// The topology of `cpus` CPUs where CPU i is hardware thread i / cores of core i % cores, all on one package.
Files smt(int cpus, int cores) {
  // Maps each path, as seen from the fake root, to its text. For smt(8, 4), CPUs 0 and 4 both get
  // core_id 0, as do 1 and 5, and so on, so the eight CPUs are four cores with two hardware
  // threads each.
  Files files;
  for (int cpu = 0; cpu < cpus; ++cpu) {
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    files[dir + "physical_package_id"] = "0\n";
    files[dir + "core_id"] = std::to_string(cpu % cores) + "\n";
  }
  return files;
}

// Takes a by value and lets b's text win wherever both name the same path; the cases use it to lay
// cgroup files over a topology.
Files operator+(Files a, const Files& b) {
  for (const auto& [path, text] : b) a[path] = text;
  return a;
}

// A cgroup2 mount at /sys/fs/cgroup whose root is "/", so the path from /proc/self/cgroup is
// appended to the mount point: "0::/app" leads the cases to /sys/fs/cgroup/app/cpu.max.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// Two v1 hierarchies, the cpu,cpuacct controller and a separate cpuset one; in the cases only a
// quota under the former lowers the count.
const std::string kV1Mounts =
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 25 0:30 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n";

// An affinity mask that allows CPUs 0 to n-1.
std::vector<int> range(int n) {
  std::vector<int> cpus;
  for (int i = 0; i < n; ++i) cpus.push_back(i);
  return cpus;
}

// One scenario: the affinity mask handed to usableCores, the files written under the case's own
// root, and the count it must return.
struct Case {
  const char* name;
  std::vector<int> allowed;
  Files files;
  int expected;
};

// The quota is quota over period, rounded up, at least one, and no more than the cores:
// 150000/100000 = 1.5 gives 2, 20000/100000 gives 1, and 1600000/100000 = 16 against four cores
// gives 4. A child with no limit takes its parent's 300000/100000 = 3, which is below the root's
// 6.
TEST(CpuBudget, CountsThePhysicalCoresThisProcessMayUseWithinItsQuota) {
  const Case cases[] = {
      {"no topology: one core per allowed CPU", {2, 3, 5}, {}, 3},
      {"two hardware threads per core", range(8), smt(8, 4), 4},
      {"the mask holds both threads of one core", {0, 4}, smt(8, 4), 1},
      {"the mask holds one thread of each of two cores", {0, 1}, smt(8, 4), 2},
      {"equal core ids on two packages are two cores",
       {0, 1},
       {{"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0"},
        {"/sys/devices/system/cpu/cpu0/topology/core_id", "0"},
        {"/sys/devices/system/cpu/cpu1/topology/physical_package_id", "1"},
        {"/sys/devices/system/cpu/cpu1/topology/core_id", "0"}},
       2},
      {"the machine's load average plays no part", range(8), {{"/proc/loadavg", "15.91 14.70 8.60 9/1234 5678\n"}}, 8},
      {"v2: a quota of 1.5 CPUs gives two threads",
       range(8),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2: no quota",
       range(8),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       8},
      {"v2: a parent's quota holds below it",
       range(8),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app/worker\n"},
        {"/sys/fs/cgroup/app/worker/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "600000 100000\n"}},
       3},
      {"v2: less than one CPU still gives one thread",
       range(8),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "20000 100000\n"}},
       1},
      {"v2: a quota beyond the cores leaves the cores",
       range(4),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "1600000 100000\n"}},
       4},
      {"v2 in a cgroup namespace: the container's cgroup is the mount's root",
       range(8),
       {{"/proc/self/mountinfo", kV2Mount},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v2: the host's path of the container's cgroup mounted as its root",
       range(8),
       {{"/proc/self/mountinfo",
         "30 23 0:26 /docker/abc /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v1: the cpu controller's quota and period",
       range(8),
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", "5:cpuset:/job\n4:cpu,cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1: a quota of -1 is none",
       range(8),
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       8},
      {"v1: a cpuset hierarchy is not the cpu controller",
       range(8),
       {{"/proc/self/mountinfo", kV1Mounts},
        {"/proc/self/cgroup", "5:cpuset:/job\n"},
        {"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"}},
       8},
      {"v1 beside an empty v2 hierarchy (hybrid)",
       range(8),
       {{"/proc/self/mountinfo",
         kV1Mounts + "42 25 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/job\n0::/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"the affinity mask and the quota: the smaller",
       {0, 1},
       smt(8, 8) + Files{{"/proc/self/mountinfo", kV2Mount},
                         {"/proc/self/cgroup", "0::/app\n"},
                         {"/sys/fs/cgroup/app/cpu.max", "400000 100000\n"}},
       2},
  };
  // Named by process id so that concurrent runs of this test do not share files; each case then
  // gets a numbered subdirectory, so no case sees another's files.
  const fs::path base = fs::temp_directory_path() / ("vesk-cpubudget-" + std::to_string(::getpid()));
  int index = 0;
  for (const auto& c : cases) {
    const fs::path root = base / std::to_string(index++);
    for (const auto& [path, text] : c.files) {
      // Concatenated as strings because every path in Files is absolute, and fs::path's operator/
      // with an absolute right side would discard root and write into the real /.
      const fs::path file = root.string() + path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    // Made even when a case has no files, like the first case, so the root handed to usableCores
    // always exists.
    fs::create_directories(root);
    // usableCores reads /proc and /sys under this root rather than under /, and takes the allowed
    // CPUs as the affinity mask; the case's name labels a mismatch.
    EXPECT_EQ(usableCores(root.string(), c.allowed), c.expected) << c.name;
  }
  // Removes every case's directory once all cases have run; EXPECT_EQ does not stop the loop, so
  // this is reached even when a case fails.
  fs::remove_all(base);
}

}  // namespace
