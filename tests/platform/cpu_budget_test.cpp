/*
 * Checks the count of CPUs a process may use, from the limits set on it down to what other
 * processes leave free. The functions that read system files get made-up input: a table of cgroup
 * layouts is written under a temporary folder passed as the root, and schedstat and stat texts are
 * passed as strings. The functions that ask the running kernel are tested on real threads and a
 * forked process, with bounds in place of exact values, since the machine's load and CPU count
 * vary. Threads are pinned inside helper threads, so the test's own thread keeps its mask for the
 * tests that follow.
 */
#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "first_cpu.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

// A process's /proc/self/cgroup, /proc/self/mountinfo and cgroup files, laid out under a folder
// that stands for "/".
struct CgroupFixture {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string mountinfo;
  std::string cgroup;
  // The paths carry no leading slash: joining an absolute path to the root with `/` would drop the
  // root and point at the machine's real files.
  std::vector<std::pair<std::string, std::string>> files;  // path under "/", content
  // The quota expected in whole CPUs; nullopt where no limit is to be found.
  std::optional<int> cpus;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing fixture
// instead of the raw bytes of the struct.
void PrintTo(const CgroupFixture& fixture, std::ostream* out) { *out << fixture.name; }

// One line of mountinfo. `root` is the folder of the mounted file system that shows at `point`;
// `options` goes last, among the options of the file system itself, where cgroup v1 names its
// controllers. The type also fills the field for the mount's source. The single " - " ends the
// optional fields such as shared:9.
std::string mountLine(const std::string& root, const std::string& point, const std::string& type,
                      const std::string& options) {
  return "35 24 0:30 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime shared:9 - " +
         type + " " + type + " " + options + "\n";
}

const std::string kV2Mount = mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");
const std::string kOtherMounts = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" +
                                 mountLine("/", "/proc", "proc", "rw");

// The expected count is quota over period, rounded down but at least one: 250000 over 100000 is
// 2.5 and gives 2, 50000 over 100000 is 0.5 and gives 1, 60000 over 10000 gives 6. Where a cgroup
// and its ancestor both set a quota the smaller holds, so 8 above 3 gives 3. A cgroup path that
// does not exist under the mount falls back to the mount's own files. The strings used here are
// defined above, which in one source file also means they are initialised first.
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
    // Two files of one fixture often share a folder; creating it again is no error.
    std::filesystem::create_directories((root.path() / path).parent_path());
    testing::writeFile(root.file(path), content);
  }
  EXPECT_EQ(cgroupCpuQuota(root.path()), fixture.cpus);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupCpuQuota, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// No proc folder at all must read as no quota, not as an error.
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
  // Takes the two lowest CPUs of the mask. A mask of one CPU leaves `two` with that one, which is
  // why the bound below is the count of `two` and not 2.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two);
  }
  int budget = 0;
  // Affinity belongs to a thread, so the narrowed mask goes away with this one. If it cannot be
  // set, `budget` stays 0 and the check for at least one fails.
  std::thread held([&] {
    if (sched_setaffinity(0, sizeof two, &two) == 0) budget = processCpuBudget();
  });
  held.join();
  EXPECT_GE(budget, 1);
  EXPECT_LE(budget, CPU_COUNT(&two));
  EXPECT_LE(processCpuBudget(), CPU_COUNT(&all));
}

// Of the three numbers the second is the wait in nanoseconds and the third the turns on a CPU. The
// final newline may be missing, but a missing, extra, negative or non-numeric field makes the
// whole text unreadable.
TEST(RunQueueWaitIn, TheWaitAndTheTurnsOfSchedstat) {
  const std::pair<std::string, std::optional<RunQueueWait>> cases[] = {
      {"5201 330 7\n", RunQueueWait{330, 7}},
      {"102663 75492 2", RunQueueWait{75492, 2}},
      {"18446744073 0 0\n", RunQueueWait{0, 0}},
      {"", std::nullopt},
      {"5201 330", std::nullopt},
      {"5201 330 7 9\n", std::nullopt},
      {"5201 -330 7\n", std::nullopt},
      {"5201 330 x\n", std::nullopt},
  };
  for (const auto& [text, wait] : cases) {
    const std::optional<RunQueueWait> got = runQueueWaitIn(text);
    // Stops the test on a mismatch, because `got` is dereferenced below whenever `wait` has a
    // value.
    ASSERT_EQ(got.has_value(), wait.has_value()) << text;
    if (wait) {
      EXPECT_EQ(std::pair(got->delayNs, got->turns), std::pair(wait->delayNs, wait->turns));
    }
  }
}

// Two threads held to one CPU that both keep running wait on its run queue for each other;
// each waits for a good part of the time they share it.
TEST(ThreadRunQueueWait, GrowsWhileTheThreadSharesItsCpu) {
  if (!threadRunQueueWait()) GTEST_SKIP() << "the kernel keeps no run-queue waits here";
  const cpu_set_t one = firstCpuOfTheMask();
  ASSERT_EQ(CPU_COUNT(&one), 1);
  constexpr auto kShared = std::chrono::milliseconds(200);
  // A thread that cannot be pinned or cannot read its waits leaves its -1, which fails the check
  // at the end.
  std::int64_t waited[2] = {-1, -1};
  std::vector<std::thread> threads;
  for (std::int64_t& wait : waited) {
    threads.emplace_back([&one, &wait, kShared] {
      if (sched_setaffinity(0, sizeof one, &one) != 0) return;
      const std::optional<RunQueueWait> before = threadRunQueueWait();
      const auto end = std::chrono::steady_clock::now() + kShared;
      // Spins on purpose: a sleeping thread leaves the run queue and would gather no wait.
      while (std::chrono::steady_clock::now() < end) {
      }
      const std::optional<RunQueueWait> after = threadRunQueueWait();
      if (before && after) wait = after->delayNs - before->delayNs;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // An even split of the 200 ms would have each thread wait about 100 ms; 40 ms leaves room for
  // the two not starting together.
  for (const std::int64_t wait : waited) EXPECT_GE(wait, 40'000'000) << "ns";
}

TEST(BusyTicksIn, TheBusyFieldsOfTheCpusAskedFor) {
  // The fields after the name are user, nice, system, idle, iowait, irq, softirq and steal. The
  // first line sums all CPUs and must not be taken for one of them, and CPU 2 has no line, as when
  // it is offline.
  const std::string stat =
      "cpu  100 2 30 9000 5 1 1 0 0 0\n"
      "cpu0 10 1 3 900 4 1 2 3 0 0\n"
      "cpu1 20 0 4 800 1 0 0 0 0 0\n"
      "cpu3 7 0 0 100 0 0 0 0 0 0\n"
      "intr 12345 1 2 3\n"
      "ctxt 999\n";
  const auto cpus = [](std::initializer_list<int> numbers) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : numbers) CPU_SET(cpu, &set);
    return set;
  };
  struct Case {
    std::string text;
    cpu_set_t cpus;
    std::optional<long long> ticks;
  };
  // Idle, iowait and steal are left out: CPU 1 gives 20 + 0 + 4 = 24. One CPU without a usable
  // line voids the whole sum, since a partial one would pass for less load. A line needs its
  // fields up to softirq.
  const Case cases[] = {
      {stat, cpus({0}), 10 + 1 + 3 + 1 + 2},  // not the 3 of steal
      {stat, cpus({1}), 24},
      {stat, cpus({0, 1, 3}), 17 + 24 + 7},
      {stat, cpus({2}), std::nullopt},     // no line for CPU 2
      {stat, cpus({0, 2}), std::nullopt},  // nor here
      {"cpu0 10 1 3\n", cpus({0}), std::nullopt},
      {"cpu0 10 1 3 900 4 1 x\n", cpus({0}), std::nullopt},
      {"cpu0 10 1 3 900 4 1 2\n", cpus({0}), 17},  // an old kernel's line without steal
      {"", cpus({0}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(busyTicksIn(c.text, c.cpus), c.ticks) << c.text;
}

// The result is busy less own time, over the window, rounded up only from three quarters of a CPU:
// 1.8 gives 2 and 1.7 gives 1. A shorter window scales up, so 1.0 s over 0.25 s is 4 CPUs. Own
// time above the busy time, or an empty window, gives 0.
TEST(CpusTaken, OthersBusyTimeOverTheWindow) {
  struct Case {
    double busy, own, window;
    int taken;
  };
  for (const Case c : {Case{4.0, 0.0, 1.0, 4}, Case{15.0, 11.0, 1.0, 4}, Case{1.2, 0.2, 0.25, 4},
                       Case{15.0, 14.8, 1.0, 0}, Case{1.8, 0.0, 1.0, 2}, Case{1.7, 0.0, 1.0, 1},
                       Case{0.7, 0.0, 1.0, 0}, Case{0.75, 0.0, 1.0, 1}, Case{2.0, 3.0, 1.0, 0},
                       Case{5.0, 0.0, 0.0, 0}}) {
    EXPECT_EQ(cpusTaken(c.busy, c.own, c.window), c.taken)
        << c.busy << " s busy, " << c.own << " s own, over " << c.window << " s";
  }
}

// A process that keeps one CPU of the mask busy leaves the others free; the budget is never
// more than the process may use, and at least one.
TEST(FreeCpuBudget, LessTheCpusAnotherProcessKeepsBusy) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // With a single CPU the last check would ask for a budget of 0, while the budget is at least
  // one.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  const int budget = processCpuBudget();
  const pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    // The child ends by itself after 800 ms, beyond the 550 ms that the parent sleeps, so it is
    // still busy at the second call.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < end) {
    }
    // Leaves without the exit handlers and stdio flushes of the test program, which the child
    // holds copies of.
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::optional<int> first = freeCpuBudget();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::optional<int> second = freeCpuBudget();
  // The child is killed and reaped before the checks, so a failed assertion leaves no process
  // behind.
  kill(busy, SIGKILL);
  int status = 0;
  waitpid(busy, &status, 0);
  // The first call may only open the window; the second, 400 ms on, closes it.
  ASSERT_TRUE(second.has_value());
  for (const std::optional<int>& free : {first, second}) {
    if (!free) continue;
    EXPECT_GE(*free, 1);
    EXPECT_LE(*free, budget);
  }
  // Bounded by the mask and not by `budget`: under a quota smaller than the mask, one busy CPU may
  // still leave the whole budget free. With 8 CPUs and a quota of 2, for example, a result of 2 is
  // right.
  EXPECT_LE(*second, CPU_COUNT(&all) - 1);
}

}  // namespace
}  // namespace talvo
