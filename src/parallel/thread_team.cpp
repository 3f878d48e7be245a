#include "parallel/thread_team.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace talvo {
namespace {

int givenRunBlocks = 0;  // setRunBlocks' value; 0 for the OpenMP default

// How long a waiting thread spins before it sleeps while every thread of the team has a CPU:
// longer than the imbalance of a typical phase (the sampler's allocation blocks differ by a
// third of a millisecond on the medium bench file), so that the team does not pay for waking
// its sleepers, tens of microseconds each, at every phase; short against a time slice. Beside
// busy processes it is the rule below that keeps spinners from spending a shared CPU.
constexpr std::chrono::nanoseconds kSpin{1000000};

// A gap this long between two looks at the clock while spinning means the thread was taken off
// its CPU; it then sleeps without spinning through this many waits.
constexpr std::chrono::nanoseconds kPreempted{100000};
constexpr int kSleepsAfterPreemption = 256;

// The last thread to arrive looks at the machine's runnable tasks every this many phases, tens
// of milliseconds; waiting threads stop spinning after two looks in a row that see other tasks,
// and spin again after one that sees none.
constexpr std::uint32_t kLookEvery = 64;
constexpr int kBusyLooks = 2;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

enum class Spin { released, timedOut, preempted };

// Spins while `word` holds `value`, for at most `budget`; stops early when the clock shows
// that the thread lost its CPU in between.
Spin spinWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value,
               std::chrono::nanoseconds budget) noexcept {
  if (budget.count() == 0) {
    return word.load(std::memory_order_acquire) != value ? Spin::released : Spin::timedOut;
  }
  auto last = std::chrono::steady_clock::now();
  const auto deadline = last + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_acquire) != value) return Spin::released;
      cpuRelax();
    }
    const auto now = std::chrono::steady_clock::now();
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

void ThreadBarrier::arriveAndWait(Waiter& waiter) noexcept {
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    if (generation % kLookEvery == kLookEvery - 1 && spin_.count() > 0) lookAtTheMachine();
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
  const Spin spun = spinWhile(generation_, generation, spin);
  if (spun == Spin::released) return;
  if (spun == Spin::preempted) waiter.sleepsLeft = kSleepsAfterPreemption;
  sleepWhile(generation);
}

void ThreadBarrier::lookAtTheMachine() noexcept {
  // Every other thread of the team has arrived: it spins, and counts as runnable, unless it is
  // among the sleepers. What is runnable beyond the team belongs to other processes.
  const std::optional<int> runnable = probe_();
  if (!runnable) return;
  const int awake = threads_ - sleepers_.load(std::memory_order_seq_cst);
  if (*runnable > awake) {
    if (++busyLooks_ >= kBusyLooks) machineBusy_.store(true, std::memory_order_relaxed);
  } else {
    busyLooks_ = 0;
    machineBusy_.store(false, std::memory_order_relaxed);
  }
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
