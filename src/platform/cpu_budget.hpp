#pragma once

#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace talvo {

/// The CPUs that the cgroup CPU quota of a process allows: the smallest quota / period over
/// its cgroups and their ancestors (v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`, v2
/// `cpu.max`), rounded down and at least 1; nothing when no quota holds. The process is the
/// one whose `proc/self/cgroup` and `proc/self/mountinfo` are under `root`, and the cgroup
/// mounts are looked for under `root` too ("/" for the calling process).
std::optional<int> cgroupCpuQuota(const std::filesystem::path& root);

/// The CPUs the calling process may use now: those of its affinity mask, no more than its
/// cgroup quota allows. At least 1. Its cgroups are found at the first call; their quota files
/// stay open and are read again at each call, a few microseconds.
int processCpuBudget();

/// The CPUs a team of threads may run on now: processCpuBudget(), and no more than those of the
/// calling thread's affinity mask that other processes left free, judged from how busy the
/// kernel says those CPUs were, less the process's own CPU time, since a reading at least 100 ms
/// old (40 ms for the first window). CPUs outside the mask change nothing. At least 1. Nothing
/// until a window has closed: the first call (and the first after the mask changes) takes the
/// first reading, and a call at least 40 ms later judges. Where the kernel does not say, every CPU
/// counts as free.
std::optional<int> freeCpuBudget();

/// The CPUs that other processes kept busy over `window` seconds, in whole CPUs, each counted
/// from 0.75 of it on: the busy time `busy` of the CPUs looked at less the process's own CPU time
/// `own` (both in seconds), over the window; at least 0, and 0 for an empty window.
int cpusTaken(double busy, double own, double window);

/// The CPU time, in clock ticks, that the lines of the CPUs of `cpus` in a `/proc/stat` text
/// say was spent other than idle, waiting for input or stolen by the host: user, nice, system, irq
/// and softirq.
/// Nothing where the text has no line for one of them or a line cannot be read.
std::optional<long long> busyTicksIn(std::string_view stat, const cpu_set_t& cpus);

/// How long a thread has waited on a run queue for a CPU, and its turns on a CPU, since it began.
struct RunQueueWait {
  std::int64_t delayNs = 0;
  std::int64_t turns = 0;
};

/// The run-queue wait of a `/proc/.../schedstat` text ("5201 330 7\n": 5201 ns on a CPU, 330 ns
/// waiting, 7 turns); nothing where the text is not one.
std::optional<RunQueueWait> runQueueWaitIn(std::string_view schedstat);

/// The run-queue wait of the calling thread (`/proc/thread-self/schedstat`, a few microseconds);
/// nothing where the kernel does not keep it.
std::optional<RunQueueWait> threadRunQueueWait();

}  // namespace talvo
