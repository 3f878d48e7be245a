#include "parallel/thread_team.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace talvo {
namespace {

// How long a waiting thread spins before it sleeps while every thread of the team has a CPU:
// long enough for the imbalance of a typical phase, where waking a sleeper takes tens of
// microseconds, and short against a phase, so that a spinner soon gives way to a thread held up.
// On the medium bench file 100 us left quiet runs a third slower than 1 ms, and 1 ms made runs
// beside busy processes twice as slow as 300 us.
constexpr std::chrono::nanoseconds kSpin{300000};

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns true once `word` no longer holds `value`, false when `budget` has passed first.
bool spinWhile(const std::atomic<std::uint32_t>& word, std::uint32_t value,
               std::chrono::nanoseconds budget) noexcept {
  if (budget.count() == 0) return word.load(std::memory_order_acquire) != value;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_acquire) != value) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

}  // namespace

void ThreadBarrier::arriveAndWait() noexcept {
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      syscall(SYS_futex, futexWord(generation_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
              0);
    }
    return;
  }
  if (!spinWhile(generation_, generation, spin_)) sleepWhile(generation);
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
  team_.barrier_.arriveAndWait();
  ++phase_;
  if (thread_ == 0) team_.next_[(phase_ + 1) & 1].store(0, std::memory_order_relaxed);
}

}  // namespace talvo
