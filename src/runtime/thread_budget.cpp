#include "runtime/thread_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace ozmi {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A whole, positive number of microseconds; anything else is nullopt.
std::optional<double> parse_positive(const std::string& text) {
  std::istringstream in(text);
  long long value = 0;
  if (!(in >> value) || value <= 0) return std::nullopt;
  return static_cast<double>(value);
}

bool has_word(const std::string& comma_list, const std::string& word) {
  std::istringstream in(comma_list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == word) return true;
  }
  return false;
}

struct CgroupMount {
  std::string root;         // the cgroup that is mounted there
  std::string mount_point;  // where it is mounted
  bool v2 = false;
};

// The cgroup2 mount and the v1 mount that carries the "cpu" controller, from
// the text of /proc/self/mountinfo ("id parent dev root mount-point options ... - type source super-options").
std::vector<CgroupMount> cgroup_mounts(const std::string& mountinfo) {
  std::vector<CgroupMount> mounts;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, dev, root, mount_point, type, source, super_options;
    if (!(head >> id >> parent >> dev >> root >> mount_point) || !(tail >> type >> source >> super_options)) continue;
    if (type == "cgroup2") mounts.push_back({root, mount_point, true});
    if (type == "cgroup" && has_word(super_options, "cpu")) mounts.push_back({root, mount_point, false});
  }
  return mounts;
}

// The process's cgroup path in the v2 hierarchy ("0::/path") or in the v1
// hierarchy of the "cpu" controller ("4:cpu,cpuacct:/path"), from the text of /proc/self/cgroup.
std::optional<std::string> own_cgroup(const std::string& proc_cgroup, bool v2) {
  std::istringstream in(proc_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? line.compare(0, first, "0") == 0 && controllers.empty() : has_word(controllers, "cpu")) {
      return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

std::optional<double> quota_in(const std::string& dir, bool v2) {
  if (v2) {
    const auto text = read_text(dir + "/cpu.max");
    return text ? parse_cpu_max(*text) : std::nullopt;
  }
  const auto quota = read_text(dir + "/cpu.cfs_quota_us");
  const auto period = read_text(dir + "/cpu.cfs_period_us");
  return quota && period ? parse_cfs_quota(*quota, *period) : std::nullopt;
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest quota from the process's own cgroup directory up to the
// mount point. Where the cgroup path does not lie under the mounted root (a
// container that sees its own cgroup mounted without a cgroup namespace), the
// mount point itself is the process's cgroup.
std::optional<double> quota_under(const CgroupMount& mount, const std::string& proc_cgroup,
                                  const std::string& fs_root) {
  const auto path = own_cgroup(proc_cgroup, mount.v2);
  if (!path) return std::nullopt;
  std::string relative;
  const std::string root = mount.root == "/" ? "" : mount.root;
  const bool under_root = path->compare(0, root.size(), root) == 0 &&
                          (path->size() == root.size() || (*path)[root.size()] == '/');
  if (under_root) relative = path->substr(root.size());
  const std::string mounted = fs_root + mount.mount_point;
  std::optional<double> quota = quota_in(mounted, mount.v2);
  while (!relative.empty() && relative != "/") {
    quota = smaller(quota, quota_in(mounted + relative, mount.v2));
    relative.erase(relative.find_last_of('/'));
  }
  return quota;
}

}  // namespace

int intra_op_thread_count(int usable_cores, std::optional<double> quota_cpus) {
  int threads = std::max(usable_cores, 1);
  if (quota_cpus && *quota_cpus > 0) threads = std::min(threads, static_cast<int>(std::floor(*quota_cpus)));
  return std::max(threads, 1);
}

std::optional<double> parse_cpu_max(const std::string& text) {
  std::istringstream in(text);
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  return parse_cfs_quota(quota, period);
}

std::optional<double> parse_cfs_quota(const std::string& quota_us, const std::string& period_us) {
  const auto quota = parse_positive(quota_us);
  const auto period = parse_positive(period_us);
  if (!quota || !period) return std::nullopt;
  return *quota / *period;
}

int distinct_cores(const std::vector<int>& cpus, const std::vector<std::optional<std::string>>& core_ids) {
  std::set<std::string> cores;
  for (size_t i = 0; i < cpus.size(); ++i) {
    const bool known = i < core_ids.size() && core_ids[i].has_value();
    cores.insert(known ? "core " + *core_ids[i] : "cpu " + std::to_string(cpus[i]));
  }
  return static_cast<int>(cores.size());
}

std::vector<int> allowed_cpus() {
  // The mask's size is unknown in advance: grow it until the kernel's fits.
  for (int capacity = 1024; capacity <= (1 << 20); capacity *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(capacity), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return {};
    const size_t bytes = CPU_ALLOC_SIZE(capacity);
    if (sched_getaffinity(0, bytes, set.get()) != 0) {
      if (errno == EINVAL) continue;
      return {};
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < capacity; ++cpu) {
      if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(cpu);
    }
    return cpus;
  }
  return {};
}

std::optional<double> cgroup_cpu_quota(const std::string& mountinfo, const std::string& proc_cgroup,
                                       const std::string& fs_root) {
  std::optional<double> quota;
  for (const CgroupMount& mount : cgroup_mounts(mountinfo)) {
    quota = smaller(quota, quota_under(mount, proc_cgroup, fs_root));
  }
  return quota;
}

std::optional<double> cgroup_cpu_quota() {
  return cgroup_cpu_quota(read_text("/proc/self/mountinfo").value_or(""), read_text("/proc/self/cgroup").value_or(""),
                          "");
}

int intra_op_threads() {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty()) {
    // No mask to go by: every CPU of the machine, still without pinning.
    return intra_op_thread_count(static_cast<int>(std::thread::hardware_concurrency()), cgroup_cpu_quota());
  }
  std::vector<std::optional<std::string>> core_ids;
  core_ids.reserve(cpus.size());
  for (const int cpu : cpus) {
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const auto package = read_text(topology + "physical_package_id");
    const auto core = read_text(topology + "core_id");
    core_ids.push_back(package && core ? std::optional<std::string>(*package + "/" + *core) : std::nullopt);
  }
  return intra_op_thread_count(distinct_cores(cpus, core_ids), cgroup_cpu_quota());
}

}  // namespace ozmi
