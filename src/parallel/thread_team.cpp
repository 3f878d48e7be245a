#include "parallel/thread_team.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/limits.hpp"

namespace talvo {
namespace {

int givenRunBlocks = 0;  // setRunBlocks' value; 0 for the OpenMP default

// How long a waiting thread spins before it sleeps while every thread of the team has a CPU:
// longer than the imbalance of a typical phase (the sampler's allocation blocks differ by a
// third of a millisecond on the medium bench file), so that the team does not pay for waking
// its sleepers, tens of microseconds each, at every phase; short against a time slice. While
// other tasks want the team's CPUs it is the rule below that keeps spinners from spending them.
constexpr std::chrono::nanoseconds kSpin{1000000};

// A gap this long between two looks at the clock while spinning means the thread was taken off
// its CPU; it then sleeps without spinning through this many waits.
constexpr std::chrono::nanoseconds kPreempted{100000};
constexpr int kSleepsAfterPreemption = 256;

// The team looks at its run-queue waits at the first phase to end this long after its last look.
constexpr std::chrono::nanoseconds kLookEvery{16000000};
// Every turn on a CPU after a sleep starts with the wake-up, which a virtual machine makes take
// tens of microseconds on a run queue; that much of each turn is no sign of other tasks.
constexpr std::int64_t kWakeUpNs = 50000;
// A look sees the team wait for CPUs when one of its threads waited, beyond its wake-ups, for
// more than an eighth of the time since the last look (a thread that shares its CPU with a busy
// process waits for about half of it; the odd task of the kernel takes far less).
constexpr std::int64_t kDelayedShare = 8;
// Waiting threads stop spinning after two looks in a row that see the team wait (one while
// spinning is being tried again), then sleep through a number of looks that starts at four and
// doubles, up to 64 (about a second), each time the try fails; 16 looks in a row without waits
// after a try bring it back to four.
constexpr int kDelayedLooks = 2;
constexpr int kFirstSleepLooks = 4;
constexpr int kMostSleepLooks = 64;
constexpr int kCleanLooks = 16;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

enum class Spin { released, timedOut, preempted };

// Spins while `word` holds `value`, for at most `budget`; stops early when `clock` shows that
// the thread lost its CPU in between.
Spin spinWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value,
               std::chrono::nanoseconds budget, ThreadBarrier::Clock clock) noexcept {
  if (budget.count() == 0) {
    return word.load(std::memory_order_acquire) != value ? Spin::released : Spin::timedOut;
  }
  auto last = clock();
  const auto deadline = last + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_acquire) != value) return Spin::released;
      cpuRelax();
    }
    const auto now = clock();
    if (now - last >= kPreempted) return Spin::preempted;
    if (now >= deadline) return Spin::timedOut;
    last = now;
  }
}

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

WaitRule::WaitRule() noexcept : nextSleep_(kFirstSleepLooks), cleanLooks_(kCleanLooks) {}

WaitRule& WaitRule::forTeamOf(int threads) noexcept {
  static WaitRule rules[kMaxThreads + 1];
  return rules[std::clamp(threads, 0, kMaxThreads)];
}

void WaitRule::judge(bool delayed) noexcept {
  const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (!spinning()) {
    if (--sleepLooks_ <= 0) {
      spinning_.store(true, std::memory_order_relaxed);
      delayedLooks_ = 0;
      cleanLooks_ = 0;
    }
    return;
  }
  if (!delayed) {
    delayedLooks_ = 0;
    if (cleanLooks_ < kCleanLooks && ++cleanLooks_ == kCleanLooks) nextSleep_ = kFirstSleepLooks;
    return;
  }
  const bool trying = cleanLooks_ < kCleanLooks;
  if (++delayedLooks_ < (trying ? 1 : kDelayedLooks)) return;
  spinning_.store(false, std::memory_order_relaxed);
  sleepLooks_ = nextSleep_;
  nextSleep_ = std::min(2 * nextSleep_, kMostSleepLooks);
}

void ThreadBarrier::arriveAndWait(Waiter& waiter) noexcept {
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  const bool look = lookNow_.load(std::memory_order_relaxed);
  if (look) lookAtTheWaits(waiter);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    if (look) {
      judgeTheLook();
    } else if (spin_.count() > 0 && clock_() - lastLook_ >= kLookEvery) {
      lookNow_.store(true, std::memory_order_relaxed);
    }
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      syscall(SYS_futex, futexWord(generation_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
              0);
    }
    return;
  }
  std::chrono::nanoseconds spin = spinning() ? spin_ : std::chrono::nanoseconds(0);
  if (waiter.sleepsLeft > 0) {
    --waiter.sleepsLeft;
    spin = std::chrono::nanoseconds(0);
  }
  const Spin spun = spinWhile(generation_, generation, spin, clock_);
  if (spun == Spin::released) return;
  if (spun == Spin::preempted) waiter.sleepsLeft = kSleepsAfterPreemption;
  sleepWhile(generation);
}

void ThreadBarrier::lookAtTheWaits(Waiter& waiter) noexcept {
  // What this thread waited for a CPU since its last look, beyond its wake-ups, where it is the
  // most of the team's threads so far. A thread without a last look (its first in this team, or
  // the kernel would not tell) leaves the look unknown.
  const std::optional<RunQueueWait> now = probe_();
  if (now && waiter.last) {
    const std::int64_t delay = now->delayNs - waiter.last->delayNs;
    const std::int64_t wakeUps = (now->turns - waiter.last->turns) * kWakeUpNs;
    const std::int64_t beyond = delay - wakeUps;
    std::int64_t most = teamDelay_.load(std::memory_order_relaxed);
    while (beyond > most &&
           !teamDelay_.compare_exchange_weak(most, beyond, std::memory_order_relaxed)) {
    }
    lookers_.fetch_add(1, std::memory_order_relaxed);
  }
  waiter.last = now;
}

void ThreadBarrier::judgeTheLook() noexcept {
  // Every thread has looked at its waits in this phase, before it arrived. A team that does not
  // spin anyway has nothing to judge; nor does the first look, which only starts the window.
  const auto now = clock_();
  const std::int64_t window = (now - lastLook_).count();
  const bool known = lookers_.load(std::memory_order_relaxed) == threads_;
  const std::int64_t delay = teamDelay_.load(std::memory_order_relaxed);
  lastLook_ = now;
  teamDelay_.store(0, std::memory_order_relaxed);
  lookers_.store(0, std::memory_order_relaxed);
  lookNow_.store(false, std::memory_order_relaxed);
  if (known && spin_.count() > 0) rule_.judge(delay * kDelayedShare > window);
}

void ThreadBarrier::sleepWhile(std::uint32_t generation) noexcept {
  // A sleeper announces itself before its last look at the word, and the last thread to arrive
  // changes the word before it looks for sleepers: one of them sees the other.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  while (generation_.load(std::memory_order_seq_cst) == generation) {
    // Returns at once if the word has changed already; a signal or a spurious wake just loops.
    syscall(SYS_futex, futexWord(generation_), FUTEX_WAIT_PRIVATE, generation, nullptr, nullptr, 0);
  }
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

std::chrono::nanoseconds barrierSpin(int threads, int cpus) {
  return threads > cpus ? std::chrono::nanoseconds(0) : kSpin;
}

void ThreadTeam::Member::endPhase() noexcept {
  team_.barrier_.arriveAndWait(waiter_);
  ++phase_;
}

void setRunBlocks(int blocks) { givenRunBlocks = std::max(blocks, 0); }

int runBlocks() { return givenRunBlocks > 0 ? givenRunBlocks : std::max(omp_get_max_threads(), 1); }

}  // namespace talvo
