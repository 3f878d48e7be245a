#include "platform/cpu_budget.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_retry.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The whole of a small file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  int error = 0;
  while ((error = readSome(fd, buffer, sizeof buffer, got)) == 0 && got > 0) {
    text.append(buffer, got);
  }
  close(fd);
  if (error != 0) return std::nullopt;
  return text;
}

// Splits `text` at each `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool hasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : split(list, ',')) {
    if (part == token) return true;
  }
  return false;
}

std::optional<long long> parseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// CPUs of a quota and period in the same unit; nothing for no quota (negative, as v1 writes).
std::optional<double> quotaCpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The files of one cgroup folder that hold its quota, open: v2's `cpu.max` ("max 100000" or
// "400000 100000"), or v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us`.
struct QuotaFiles {
  bool v2 = false;
  int quota = -1;
  int period = -1;  // v1 only
};

void closeQuotaFiles(const QuotaFiles& files) {
  if (files.quota >= 0) close(files.quota);
  if (files.period >= 0) close(files.period);
}

// The quota files of `folder`; none of them open where the folder has none.
QuotaFiles openQuotaFiles(const fs::path& folder, bool v2) {
  const auto openFile = [](const fs::path& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
  };
  if (v2) return {true, openFile(folder / "cpu.max"), -1};
  QuotaFiles files{false, openFile(folder / "cpu.cfs_quota_us"),
                   openFile(folder / "cpu.cfs_period_us")};
  if (files.quota < 0 || files.period < 0) {
    closeQuotaFiles(files);
    return {};
  }
  return files;
}

// An open cgroup or proc file read from its start, which makes its content anew; nothing on an
// error.
std::optional<std::string_view> readFromStart(int fd, char (&buffer)[64]) {
  ssize_t got = 0;
  do {
    got = pread(fd, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  return std::string_view(buffer, static_cast<std::size_t>(got));
}

// The quota that the files of one folder hold now.
std::optional<double> readQuota(const QuotaFiles& files) {
  char quotaText[64];
  char periodText[64];
  const std::optional<std::string_view> quota = readFromStart(files.quota, quotaText);
  if (!quota) return std::nullopt;
  if (files.v2) {
    const std::vector<std::string_view> fields = split(*quota, ' ');
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return quotaCpus(parseInteger(fields[0]), parseInteger(fields[1]));
  }
  const std::optional<std::string_view> period = readFromStart(files.period, periodText);
  if (!period) return std::nullopt;
  return quotaCpus(parseInteger(*quota), parseInteger(*period));
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A path of mountinfo with its octal escapes (\040 for a space) decoded.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A cgroup hierarchy that holds the CPU quota: v2, or v1 with the cpu controller.
struct CpuMount {
  bool v2 = false;
  std::string root;  // the folder of the hierarchy mounted
  fs::path point;    // where it is mounted
};

std::vector<CpuMount> cpuMounts(std::string_view mountinfo, const fs::path& root) {
  std::vector<CpuMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> mount = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> fs = split(line.substr(dash + 3), ' ');
    if (mount.size() < 5 || fs.size() < 3) continue;
    const bool v2 = fs[0] == "cgroup2";
    if (!v2 && !(fs[0] == "cgroup" && hasToken(fs[2], "cpu"))) continue;
    mounts.push_back({v2, unescape(mount[3]), root / fs::path(unescape(mount[4])).relative_path()});
  }
  return mounts;
}

// Adds to `files` the quota files of `folder` and of each folder above it up to the mount point
// `top`.
void openQuotaFilesUpTo(fs::path folder, const fs::path& top, bool v2,
                        std::vector<QuotaFiles>& files) {
  for (;;) {
    const QuotaFiles opened = openQuotaFiles(folder, v2);
    if (opened.quota >= 0) files.push_back(opened);
    if (folder == top || !folder.has_relative_path()) return;
    folder = folder.parent_path();
  }
}

// The folder of the process's cgroup `path` in `mount`; the mount point itself where the path
// lies outside the part of the hierarchy mounted there.
fs::path cgroupFolder(const CpuMount& mount, std::string_view path) {
  std::string_view mountRoot = mount.root;
  if (mountRoot == "/") mountRoot = "";
  if (path.substr(0, mountRoot.size()) != mountRoot) return mount.point;
  const fs::path relative = fs::path(std::string(path.substr(mountRoot.size()))).relative_path();
  if (relative.empty()) return mount.point;
  const fs::path folder = (mount.point / relative).lexically_normal();
  std::error_code error;
  return fs::is_directory(folder, error) ? folder : mount.point;
}

// The open quota files of the process's cgroups and their ancestors, found through
// `root`/proc/self/cgroup and `root`/proc/self/mountinfo.
std::vector<QuotaFiles> openCpuQuotaFiles(const fs::path& root) {
  std::vector<QuotaFiles> files;
  const std::optional<std::string> membership = readSmallFile(root / "proc/self/cgroup");
  const std::optional<std::string> mountinfo = readSmallFile(root / "proc/self/mountinfo");
  if (!membership || !mountinfo) return files;
  const std::vector<CpuMount> mounts = cpuMounts(*mountinfo, root);
  // Lines "hierarchy:controllers:path"; v2's is "0::path".
  for (std::string_view line : split(*membership, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool v2 = line.substr(0, first) == "0" && controllers.empty();
    if (!v2 && !hasToken(controllers, "cpu")) continue;
    for (const CpuMount& mount : mounts) {
      if (mount.v2 == v2) openQuotaFilesUpTo(cgroupFolder(mount, path), mount.point, v2, files);
    }
  }
  return files;
}

// The smallest quota that `files` hold now, in whole CPUs and at least 1.
std::optional<int> readCpuQuota(const std::vector<QuotaFiles>& files) {
  std::optional<double> quota;
  for (const QuotaFiles& folder : files) quota = smaller(quota, readQuota(folder));
  if (!quota) return std::nullopt;
  return std::max(1, static_cast<int>(*quota));
}

}  // namespace

std::optional<int> cgroupCpuQuota(const fs::path& root) {
  const std::vector<QuotaFiles> files = openCpuQuotaFiles(root);
  const std::optional<int> quota = readCpuQuota(files);
  for (const QuotaFiles& folder : files) closeQuotaFiles(folder);
  return quota;
}

int processCpuBudget() {
  // Where the quota is kept is found once; what it is, at each call. The files stay open for
  // the life of the process.
  static const std::vector<QuotaFiles> quotaFiles = openCpuQuotaFiles("/");
  int cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const std::optional<int> quota = readCpuQuota(quotaFiles);
  return quota ? std::min(cpus, *quota) : cpus;
}

std::optional<long long> busyTicksIn(std::string_view stat, const cpu_set_t& cpus) {
  long long busy = 0;
  int found = 0;
  for (std::string_view line : split(stat, '\n')) {
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const std::vector<std::string_view> fields = split(line, ' ');
    const std::optional<long long> cpu = parseInteger(fields[0].substr(3));
    if (!cpu || *cpu < 0 || *cpu >= CPU_SETSIZE || !CPU_ISSET(*cpu, &cpus)) continue;
    // cpuN user nice system idle iowait irq softirq steal ...; steal is time the host gave to
    // others, which no task of this machine takes and fewer threads would not get back.
    if (fields.size() < 8) return std::nullopt;
    for (const std::size_t field : {1, 2, 3, 6, 7}) {
      const std::optional<long long> ticks = parseInteger(fields[field]);
      if (!ticks || *ticks < 0) return std::nullopt;
      busy += *ticks;
    }
    ++found;
  }
  if (found != CPU_COUNT(&cpus)) return std::nullopt;
  return busy;
}

int cpusTaken(double busy, double own, double window) {
  if (!(window > 0)) return 0;
  // A CPU counts as taken from 0.75 of it on: what a busy process takes, not the odd task of the
  // kernel, whose counts a team that runs one thread too few would pay for with a round of blocks.
  const double cpus = (busy - own) / window + 0.25;
  return cpus >= 1 && cpus < 1 << 20 ? static_cast<int>(cpus) : 0;
}

std::optional<int> freeCpuBudget() {
  // One reading: when, how busy the CPUs of the mask were and how much of that was this process.
  struct Reading {
    std::chrono::steady_clock::time_point when;
    cpu_set_t cpus;
    long long busyTicks = 0;
    std::int64_t ownNs = 0;
  };
  // The first window is short, for the first teams run on all CPUs until it closes, which beside
  // busy processes is slow; its 40 ms hold 4 clock ticks of each CPU, enough to tell busy from
  // idle. Later ones are longer, so that the ticks' rounding rarely changes a team's size.
  constexpr auto kFirstWindow = std::chrono::milliseconds(40);
  constexpr auto kLeastWindow = std::chrono::milliseconds(100);
  static std::mutex mutex;
  static std::optional<Reading> last;
  // CPUs of the mask that other processes kept busy, judged at the last reading that closed a
  // window; nothing while the first window is open.
  static std::optional<int> taken;

  const int budget = processCpuBudget();
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return budget;
  const std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!last || now - last->when >= (taken ? kLeastWindow : kFirstWindow) ||
      !CPU_EQUAL(&cpus, &last->cpus)) {
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const std::optional<std::string> stat = readSmallFile("/proc/stat");
    const std::optional<long long> busy = stat ? busyTicksIn(*stat, cpus) : std::nullopt;
    // The CPU time of all the process's threads so far.
    const std::clock_t own = std::clock();
    if (!busy || ticksPerSecond <= 0 || own == static_cast<std::clock_t>(-1)) {
      // Nothing to judge by, now or later: every CPU counts as free.
      last.reset();
      taken = 0;
      return budget;
    }
    const Reading reading{now, cpus, *busy,
                          static_cast<std::int64_t>(own) * (1000000000 / CLOCKS_PER_SEC)};
    if (last && CPU_EQUAL(&cpus, &last->cpus)) {
      taken = cpusTaken(static_cast<double>(reading.busyTicks - last->busyTicks) / ticksPerSecond,
                        static_cast<double>(reading.ownNs - last->ownNs) * 1e-9,
                        std::chrono::duration<double>(now - last->when).count());
    } else {
      taken.reset();
    }
    last = reading;
  }
  if (!taken) return std::nullopt;
  return std::max(1, std::min(budget, CPU_COUNT(&cpus) - *taken));
}

std::optional<RunQueueWait> runQueueWaitIn(std::string_view schedstat) {
  const std::vector<std::string_view> fields = split(schedstat, ' ');
  if (fields.size() != 3) return std::nullopt;
  const std::optional<long long> delay = parseInteger(fields[1]);
  const std::optional<long long> turns = parseInteger(fields[2]);
  if (!parseInteger(fields[0]) || !delay || !turns || *delay < 0 || *turns < 0) return std::nullopt;
  return RunQueueWait{*delay, *turns};
}

std::optional<RunQueueWait> threadRunQueueWait() {
  // /proc/thread-self names the thread that opens it, so each look opens it anew.
  const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[64];
  const std::optional<std::string_view> read = readFromStart(fd, text);
  close(fd);
  if (!read) return std::nullopt;
  return runQueueWaitIn(*read);
}

}  // namespace talvo
