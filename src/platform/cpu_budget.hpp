#pragma once

#include <filesystem>
#include <optional>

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

}  // namespace talvo
