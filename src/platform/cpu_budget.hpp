#pragma once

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

/// The tasks runnable on the whole machine now, the caller included: the running count of
/// `/proc/loadavg` ("0.52 0.61 0.70 3/412 9876" has 3). Nothing where it cannot be read. The
/// file stays open; a call costs a few microseconds.
std::optional<int> machineRunnableTasks();

/// The running count of a `/proc/loadavg` text; nothing where the text has none.
std::optional<int> runnableTasksIn(std::string_view loadavg);

}  // namespace talvo
