#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

// A process's /proc/self/cgroup, /proc/self/mountinfo and cgroup files, laid out under a folder
// that stands for "/".
struct CgroupFixture {
  const char* name;
  std::string mountinfo;
  std::string cgroup;
  std::vector<std::pair<std::string, std::string>> files;  // path under "/", content
  std::optional<int> cpus;
};

void PrintTo(const CgroupFixture& fixture, std::ostream* out) { *out << fixture.name; }

std::string mountLine(const std::string& root, const std::string& point, const std::string& type,
                      const std::string& options) {
  return "35 24 0:30 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
         type + " " + type + " " + options + "\n";
}

const std::string kV2Mount = mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");
const std::string kOtherMounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" +
                                 mountLine("/", "/proc", "proc", "rw");

const CgroupFixture kFixtures[] = {
    {"V2Quota",
     kOtherMounts + kV2Mount,
     "0::/job\n",
     {{"sys/fs/cgroup/job/cpu.max", "400000 100000\n"}},
     4},
    {"V2Max", kV2Mount, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, std::nullopt},
    {"V2AncestorHoldsTheQuota",
     kV2Mount,
     "0::/a/b\n",
     {{"sys/fs/cgroup/a/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
     2},
    {"V2SmallestOfCgroupAndAncestor",
     kV2Mount,
     "0::/a/b\n",
     {{"sys/fs/cgroup/a/cpu.max", "800000 100000\n"},
      {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"}},
     3},
    {"V2FractionRoundsDown",
     kV2Mount,
     "0::/job\n",
     {{"sys/fs/cgroup/job/cpu.max", "250000 100000\n"}},
     2},
    {"V2BelowOneCpuIsOne",
     kV2Mount,
     "0::/job\n",
     {{"sys/fs/cgroup/job/cpu.max", "50000 100000\n"}},
     1},
    {"V2OtherPeriod", kV2Mount, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "60000 10000\n"}}, 6},
    {"V2NamespacedRootIsTheMount",
     kV2Mount,
     "0::/\n",
     {{"sys/fs/cgroup/cpu.max", "400000 100000"}},
     4},
    {"V2PathMissingUnderMount",
     kV2Mount,
     "0::/outside/job\n",
     {{"sys/fs/cgroup/cpu.max", "500000 100000\n"}},
     5},
    {"V1Quota",
     mountLine("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct"),
     "5:memory:/slurm/job1\n4:cpu,cpuacct:/slurm/job1\n",
     {{"sys/fs/cgroup/cpu,cpuacct/slurm/job1/cpu.cfs_quota_us", "400000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/job1/cpu.cfs_period_us", "100000\n"}},
     4},
    {"V1NoQuota",
     mountLine("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu"),
     "1:cpu:/job\n",
     {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    {"V1AncestorHoldsTheQuota",
     mountLine("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu"),
     "1:cpu:/a/b\n",
     {{"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "700000\n"},
      {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
     7},
    // A container's own cgroup mounted as the root of its view of the hierarchy.
    {"V1ContainerMountRoot",
     mountLine("/docker/abc", "/sys/fs/cgroup/cpu", "cgroup", "ro,cpu,cpuacct"),
     "3:cpu,cpuacct:/docker/abc\n",
     {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     3},
    // cpuset and cpuacct are not the cpu controller, whatever files their folders hold.
    {"V1OtherControllersIgnored",
     mountLine("/", "/sys/fs/cgroup/cpuset", "cgroup", "rw,cpuset") +
         mountLine("/", "/sys/fs/cgroup/cpuacct", "cgroup", "rw,cpuacct"),
     "3:cpuset:/job\n2:cpuacct:/job\n",
     {{"sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    // Hybrid: v1 holds the cpu controller, v2 is mounted beside it without one.
    {"HybridV1Quota",
     mountLine("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") +
         mountLine("/", "/sys/fs/cgroup/unified", "cgroup2", "rw"),
     "1:cpu:/job\n0::/job\n",
     {{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "600000\n"},
      {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/unified/job/cgroup.procs", ""}},
     6},
    {"MountPointWithSpace",
     mountLine("/", "/sys/fs/my\\040cgroup", "cgroup2", "rw"),
     "0::/job\n",
     {{"sys/fs/my cgroup/job/cpu.max", "200000 100000\n"}},
     2},
    {"NoCgroupMount",
     kOtherMounts,
     "0::/job\n",
     {{"sys/fs/cgroup/job/cpu.max", "200000 100000\n"}},
     std::nullopt},
    {"MalformedCpuMax",
     kV2Mount,
     "0::/job\n",
     {{"sys/fs/cgroup/job/cpu.max", "lots 100000\n"}},
     std::nullopt},
};

class CgroupCpuQuota : public ::testing::TestWithParam<CgroupFixture> {};

TEST_P(CgroupCpuQuota, FromFixtureFiles) {
  const CgroupFixture& fixture = GetParam();
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "proc/self");
  testing::writeFile(root.file("proc/self/mountinfo"), fixture.mountinfo);
  testing::writeFile(root.file("proc/self/cgroup"), fixture.cgroup);
  for (const auto& [path, content] : fixture.files) {
    std::filesystem::create_directories((root.path() / path).parent_path());
    testing::writeFile(root.file(path), content);
  }
  EXPECT_EQ(cgroupCpuQuota(root.path()), fixture.cpus);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupCpuQuota, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CgroupCpuQuota, NothingWithoutProcFiles) {
  testing::TempDir root;
  EXPECT_EQ(cgroupCpuQuota(root.path()), std::nullopt);
}

// A thread held to two CPUs of its mask may use no more than those two, whatever the quota.
TEST(ProcessCpuBudget, HeldToTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  }
  int budget = 0;
  std::thread held([&] {
    if (sched_setaffinity(0, sizeof two, &two) == 0) budget = processCpuBudget();
  });
  held.join();
  EXPECT_GE(budget, 1);
  EXPECT_LE(budget, CPU_COUNT(&two));
  EXPECT_LE(processCpuBudget(), CPU_COUNT(&all));
}

TEST(RunnableTasksIn, TheRunningCountOfLoadavg) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"0.52 0.61 0.70 3/412 9876\n", 3},
      {"12.00 9.50 7.25 27/1034 4242", 27},
      {"0.00 0.00 0.00 1/98 17\n", 1},
      {"", std::nullopt},
      {"0.52 0.61 0.70", std::nullopt},
      {"0.52 0.61 0.70 412 9876", std::nullopt},
      {"0.52 0.61 0.70 x/412 9876", std::nullopt},
      {"0.52 0.61 0.70 -1/412 9876", std::nullopt},
  };
  for (const auto& [text, running] : cases) EXPECT_EQ(runnableTasksIn(text), running) << text;
}

// Threads that spin are runnable, and so is the caller.
TEST(MachineRunnableTasks, CountsTheCallerAndThreadsThatSpin) {
  constexpr int kSpinners = 3;
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < kSpinners; ++i) {
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  int most = 0;
  for (int look = 0; look < 50; ++look) {
    const std::optional<int> runnable = machineRunnableTasks();
    ASSERT_TRUE(runnable.has_value());
    most = std::max(most, *runnable);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& spinner : spinners) spinner.join();
  EXPECT_GE(most, kSpinners + 1);
}

}  // namespace
}  // namespace talvo
