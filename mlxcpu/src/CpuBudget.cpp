#include "CpuBudget.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace mlx::core::detail {

namespace {

// Two hardware threads of one core share its arithmetic units, so the second adds little to products and only
// costs dispatch time.
int physicalCores(const std::string& root, const std::vector<int>& allowed) {
  std::set<std::pair<int, int>> physical;  // (package, core)
  for (int cpu : allowed) {
    const std::string topology = root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    int package = -1, core = -1;
    std::ifstream(topology + "physical_package_id") >> package;
    std::ifstream(topology + "core_id") >> core;
    physical.insert({package, core < 0 ? -1 - cpu : core});  // unknown topology: one core per CPU
  }
  return int(physical.size());
}

bool hasItem(const std::string& commaList, const std::string& item) {
  std::istringstream in(commaList);
  for (std::string s; std::getline(in, s, ',');)
    if (s == item) return true;
  return false;
}

struct CgroupMount {
  std::string root, point;  // the hierarchy's directory that is mounted, and where
};

// The cgroup v2 hierarchy and the v1 hierarchy holding the cpu controller, from the mount table.
std::pair<CgroupMount, CgroupMount> cgroupMounts(const std::string& root) {
  std::pair<CgroupMount, CgroupMount> mounts;
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, mountRoot, point, type, source, options;
    before >> id >> parent >> device >> mountRoot >> point;
    after >> type >> source >> options;
    if (type == "cgroup2") mounts.first = {mountRoot, point};
    else if (type == "cgroup" && hasItem(options, "cpu")) mounts.second = {mountRoot, point};
  }
  return mounts;
}

// The CPUs one directory's quota allows; infinity when it sets none.
double quotaV2(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::numeric_limits<double>::infinity();
  const double q = std::strtod(quota.c_str(), nullptr);
  return q > 0 ? q / period : std::numeric_limits<double>::infinity();
}

double quotaV1(const std::string& dir) {
  double quota = -1, period = 0;
  std::ifstream(dir + "/cpu.cfs_quota_us") >> quota;
  std::ifstream(dir + "/cpu.cfs_period_us") >> period;
  return quota > 0 && period > 0 ? quota / period : std::numeric_limits<double>::infinity();
}

// The tightest quota from the process's cgroup up to the top of the mounted hierarchy: a parent's limit holds
// for all below it. A container usually sees its own cgroup as the mount's root (a cgroup namespace, or the
// host's path mounted there); a path outside the mounted part is looked up at the mount point.
template <typename Quota>
double tightestQuota(const std::string& root, const CgroupMount& mount, const std::string& cgroup, Quota quota) {
  if (mount.point.empty()) return std::numeric_limits<double>::infinity();
  std::string relative;
  if (mount.root == "/") relative = cgroup;
  else if (cgroup.compare(0, mount.root.size(), mount.root) == 0 &&
           (cgroup.size() == mount.root.size() || cgroup[mount.root.size()] == '/'))
    relative = cgroup.substr(mount.root.size());
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  double tightest = std::numeric_limits<double>::infinity();
  for (;;) {
    tightest = std::min(tightest, quota(root + mount.point + relative));
    if (relative.empty()) return tightest;
    relative.erase(relative.rfind('/'));
  }
}

double cgroupQuota(const std::string& root) {
  const auto [v2, v1] = cgroupMounts(root);
  double quota = std::numeric_limits<double>::infinity();
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string hierarchy = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) quota = std::min(quota, tightestQuota(root, v2, path, quotaV2));
    else if (hasItem(controllers, "cpu")) quota = std::min(quota, tightestQuota(root, v1, path, quotaV1));
  }
  return quota;
}

}  // namespace

int usableCores(const std::string& root, const std::vector<int>& allowed) {
  int cores = physicalCores(root, allowed);
  if (cores <= 0) cores = int(std::thread::hardware_concurrency());
  // Rounded up: threads beyond a fractional quota are throttled together with the rest, and the quota is then
  // used in full.
  const double quota = cgroupQuota(root);
  if (quota < double(cores)) cores = int(std::ceil(quota));
  return std::max(1, cores);
}

int usableCores() {
  std::vector<int> allowed;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
#endif
  return usableCores("", allowed);
}

}  // namespace mlx::core::detail
