// How many threads a session's intra-op pool gets: one per physical core that
// the process may run on, as far as its CPU affinity mask and its cgroup's CPU
// quota allow.
//
// Left to itself the runtime sizes the pool from every core of the machine and
// pins each pool thread to one of them. Inside a cpuset (a container's
// --cpuset-cpus, taskset, a batch worker given its own cores) that pinning
// fails with one error line per thread, and the threads that remain crowd the
// few allowed cores. Giving the pool an explicit size keeps the runtime from
// pinning at all, and the size chosen here equals the runtime's own on a
// machine where nothing limits the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ozmi {

// The pool size for `usable_cores` physical cores and a CPU quota of
// `quota_cpus` CPUs (nullopt: no quota). A quota is rounded down, since a pool
// larger than the quota only gets its threads throttled; never less than 1.
int intra_op_thread_count(int usable_cores, std::optional<double> quota_cpus);

// The quota in a cgroup v2 "cpu.max" file: "200000 100000" is 2 CPUs, "max
// 100000" or an unreadable text is no quota.
std::optional<double> parse_cpu_max(const std::string& text);

// The quota of a cgroup v1 CPU controller from the texts of its
// "cpu.cfs_quota_us" and "cpu.cfs_period_us": "-1" (or anything unreadable) is
// no quota.
std::optional<double> parse_cfs_quota(const std::string& quota_us, const std::string& period_us);

// The number of distinct physical cores among `cpus` (logical CPU numbers),
// given each CPU's core identity (package and core id, as the kernel reports
// them); a CPU whose identity is unknown counts as a core of its own.
int distinct_cores(const std::vector<int>& cpus, const std::vector<std::optional<std::string>>& core_ids);

// The logical CPUs in the calling thread's affinity mask (empty if it cannot be read).
std::vector<int> allowed_cpus();

// The smallest CPU quota on the process's cgroup path, v2 or v1, from its own
// cgroup up to the root; nullopt where none is set or none can be read.
std::optional<double> cgroup_cpu_quota();

// The same from given texts of /proc/self/mountinfo and /proc/self/cgroup,
// with the mount points found under the folder `fs_root` ("" for "/").
std::optional<double> cgroup_cpu_quota(const std::string& mountinfo, const std::string& proc_cgroup,
                                       const std::string& fs_root);

// intra_op_thread_count for this process, as its mask and cgroup stand now.
int intra_op_threads();

}  // namespace ozmi
