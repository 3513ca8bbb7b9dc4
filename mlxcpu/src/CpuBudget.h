#pragma once
#include <string>
#include <vector>

namespace mlx::core::detail {

// How many threads of arithmetic this process can get: the physical cores among the CPUs it may run on (its
// affinity mask, which container CPU sets narrow), and no more than its cgroup CPU quota rounded up (cgroup
// v2 `cpu.max` or v1 `cpu.cfs_quota_us`, the tightest of its cgroup and their ancestors). At least 1.
int usableCores();

// The same for the CPUs `allowed`, with every file read below `root` ("" for this system's own "/"), so a test
// can stand a directory in for /proc and /sys.
int usableCores(const std::string& root, const std::vector<int>& allowed);

}  // namespace mlx::core::detail
