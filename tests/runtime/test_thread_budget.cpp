#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "runtime/thread_budget.h"

namespace ozmi {
namespace {

TEST(ThreadBudget, PoolSizeFollowsCoresAndQuota) {
  struct Case {
    int cores;
    std::optional<double> quota;
    int threads;
  };
  const Case cases[] = {
      {15, std::nullopt, 15},  // unconstrained: one per core, as the runtime's default
      {2, std::nullopt, 2},    // a 2-core cpuset
      {15, 2.0, 2},            // a quota of two CPUs on all cores
      {15, 2.5, 2},            // a fractional quota rounds down
      {4, 8.0, 4},             // a quota above the mask changes nothing
      {15, 0.5, 1},            // below one CPU: still one thread
      {0, std::nullopt, 1},    // an empty mask reading: never zero threads
      {8, 0.0, 8},             // a zero quota is no quota
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, quota " + (c.quota ? std::to_string(*c.quota) : "none"));
    EXPECT_EQ(intra_op_thread_count(c.cores, c.quota), c.threads);
  }
}

TEST(ThreadBudget, ReadsCgroupQuotaTexts) {
  struct Case {
    const char* cpu_max;
    std::optional<double> quota;
  };
  const Case v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0}, {"150000 100000", 1.5},
      {"", std::nullopt},             {"garbage", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const Case& c : v2) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(parse_cpu_max(c.cpu_max), c.quota);
  }
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("400000\n", "100000\n"), 4.0);
  EXPECT_EQ(parse_cfs_quota("50000", "100000"), 0.5);
  EXPECT_EQ(parse_cfs_quota("50000", ""), std::nullopt);
}

TEST(ThreadBudget, CountsPhysicalCoresNotHyperthreads) {
  // Two cores with two hyperthreads each, listed as the kernel numbers them.
  const std::vector<int> cpus{0, 1, 2, 3};
  const std::vector<std::optional<std::string>> ids{"0/0", "0/1", "0/0", "0/1"};
  EXPECT_EQ(distinct_cores(cpus, ids), 2);
  // Only one sibling of each core allowed: still two cores.
  EXPECT_EQ(distinct_cores({0, 1}, {"0/0", "0/1"}), 2);
  // Same core id on two packages: two cores.
  EXPECT_EQ(distinct_cores({0, 8}, {"0/0", "1/0"}), 2);
  // Unknown topology: each CPU its own core.
  EXPECT_EQ(distinct_cores({3, 5, 7}, {std::nullopt, std::nullopt, std::nullopt}), 3);
}

// A cgroup file system in a temporary folder: write(path, text) creates the
// file and its folders.
struct FakeCgroups {
  test::TempDir dir;
  void write(const std::string& path, const std::string& text) const {
    const std::filesystem::path file = dir.path() / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::optional<double> quota(const std::string& mountinfo, const std::string& proc_cgroup) const {
    return cgroup_cpu_quota(mountinfo, proc_cgroup, dir.path().string());
  }
};

const char* const kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const kV1Mount =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n";

TEST(ThreadBudget, FindsTheSmallestQuotaOnTheCgroupPath) {
  {
    SCOPED_TRACE("v2: the limit of a parent holds for its children");
    const FakeCgroups fs;
    fs.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    fs.write("sys/fs/cgroup/pod/cpu.max", "300000 100000\n");
    fs.write("sys/fs/cgroup/pod/box/cpu.max", "max 100000\n");
    EXPECT_EQ(fs.quota(kV2Mount, "0::/pod/box\n"), 3.0);
  }
  {
    SCOPED_TRACE("v2: no limit anywhere");
    const FakeCgroups fs;
    fs.write("sys/fs/cgroup/cpu.max", "max 100000\n");
    fs.write("sys/fs/cgroup/a/cpu.max", "max 100000\n");
    EXPECT_EQ(fs.quota(kV2Mount, "0::/a\n"), std::nullopt);
  }
  {
    SCOPED_TRACE("v1: the cpu controller's hierarchy, not the memory one's");
    const FakeCgroups fs;
    fs.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n");
    fs.write("sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    fs.write("sys/fs/cgroup/memory/job/cpu.cfs_quota_us", "50000\n");
    fs.write("sys/fs/cgroup/memory/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(fs.quota(kV1Mount, "4:memory:/job\n3:cpu,cpuacct:/job\n"), 1.5);
  }
  {
    SCOPED_TRACE("a container that sees its own cgroup mounted as the root");
    const FakeCgroups fs;
    fs.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
    const std::string mount = "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(fs.quota(mount, "0::/system.slice/docker-abc.scope\n"), 2.0);
  }
  {
    SCOPED_TRACE("no cgroup mounts, nothing to read");
    const FakeCgroups fs;
    EXPECT_EQ(fs.quota("", ""), std::nullopt);
    EXPECT_EQ(fs.quota(kV2Mount, "0::/gone\n"), std::nullopt);
  }
}

// Restores the thread's affinity mask when a test that narrowed it ends.
class MaskGuard {
 public:
  MaskGuard() { sched_getaffinity(0, sizeof(saved_), &saved_); }
  ~MaskGuard() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;

 private:
  cpu_set_t saved_{};
};

TEST(ThreadBudget, FollowsTheAffinityMaskOfTheCallingThread) {
  const std::vector<int> all = allowed_cpus();
  ASSERT_FALSE(all.empty());
  const MaskGuard guard;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(all.front(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(allowed_cpus(), std::vector<int>{all.front()});
  EXPECT_EQ(intra_op_threads(), 1);
}

}  // namespace
}  // namespace ozmi
