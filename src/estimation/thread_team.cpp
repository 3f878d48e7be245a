#include "estimation/thread_team.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace talvo {
namespace {

// How long a waiting thread spins before it sleeps. Each thread keeps its own budget: doubled
// after a wait that the spinning saw end, up to the longest spin, which covers the imbalance of
// a typical phase on a quiet machine; halved after a wait that ended asleep, down to the
// shortest. On a busy machine, where the thread waited for often waits for a core, waiting
// threads thus soon sleep at once and leave the cores to the working ones.
constexpr std::chrono::nanoseconds kShortestSpin{500};
constexpr std::chrono::nanoseconds kLongestSpin{100000};
thread_local std::chrono::nanoseconds spinBudget = kLongestSpin;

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
  if (spinWhile(generation_, generation, spinBudget)) {
    spinBudget = std::min(2 * spinBudget, kLongestSpin);
  } else {
    sleepWhile(generation);
    spinBudget = std::max(spinBudget / 2, kShortestSpin);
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

void ThreadTeam::Member::endPhase() noexcept {
  team_.barrier_.arriveAndWait();
  ++phase_;
  if (thread_ == 0) team_.next_[(phase_ + 1) & 1].store(0, std::memory_order_relaxed);
}

}  // namespace talvo
