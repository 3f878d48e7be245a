#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/cpu_budget.hpp"

namespace talvo {

/// A barrier for the threads of one parallel region that meet thousands of times a second. A
/// waiting thread spins for a fixed short time, which is all a balanced phase needs, then sleeps
/// on a futex, so that a thread held up does not leave its core to spinners for long; with no
/// spin time it sleeps at once.
class ThreadBarrier {
 public:
  /// A barrier for `threads` threads (at least 1) that spin for `spin` before they sleep.
  ThreadBarrier(int threads, std::chrono::nanoseconds spin) : threads_(threads), spin_(spin) {}
  ThreadBarrier(const ThreadBarrier&) = delete;
  ThreadBarrier& operator=(const ThreadBarrier&) = delete;

  /// Returns once all threads have called it; everything each thread wrote before its call is
  /// then visible to every thread.
  void arriveAndWait() noexcept;

 private:
  void sleepWhile(std::uint32_t generation) noexcept;

  const int threads_;
  const std::chrono::nanoseconds spin_;
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> generation_{0};  // the futex word
  std::atomic<int> sleepers_{0};
};

/// How long a thread waiting at the barrier of a team of `threads` spins, given the `cpus` the
/// process may use: a short fixed time, and none at all when the team outnumbers the CPUs, for
/// then a spinner keeps a thread that has work from running (or uses up a CPU quota).
std::chrono::nanoseconds barrierSpin(int threads, int cpus);

/// The threads of one parallel region working through phases, each phase split into a fixed
/// number of blocks (block j of the static partition into that many, drawn with generator j
/// where there is one). A block goes to whichever thread claims it first, so a thread held up
/// elsewhere (writing the trace, or waiting for a busy core) leaves its blocks to the others;
/// each block is still worked through whole, in order, by one thread, so the results depend on
/// the number of blocks only, never on the number of threads or on who claims what.
class ThreadTeam {
 public:
  /// A team of `threads` threads with `blocks` blocks per phase, its barrier set for a process
  /// that may use `cpus` CPUs.
  ThreadTeam(int blocks, int threads, int cpus)
      : blocks_(blocks), threads_(threads), barrier_(threads, barrierSpin(threads, cpus)) {}

  int blocks() const { return blocks_; }
  int threads() const { return threads_; }

  /// One thread's view of the team; it counts the phases that thread has ended.
  class Member {
   public:
    Member(ThreadTeam& team, int thread) : team_(team), thread_(thread) {}

    int thread() const { return thread_; }

    /// Calls work(block) for each block of the current phase this thread claims.
    template <class Work>
    void forEachBlock(Work&& work) {
      std::atomic<int>& next = team_.next_[phase_ & 1];
      for (int block = next.fetch_add(1, std::memory_order_relaxed); block < team_.blocks_;
           block = next.fetch_add(1, std::memory_order_relaxed)) {
        work(block);
      }
    }

    /// Ends the current phase: waits for every thread to end it.
    void endPhase() noexcept;

   private:
    ThreadTeam& team_;
    const int thread_;
    std::uint32_t phase_ = 0;
  };

 private:
  const int blocks_;
  const int threads_;
  ThreadBarrier barrier_;
  // Block counters of the phases in turn; the one of the phase before the current is reset by
  // thread 0, while no thread uses it.
  alignas(64) std::atomic<int> next_[2] = {0, 0};
};

/// The threads a region of `blocks` blocks runs on when the process may use `cpus` CPUs: one per
/// block, but never more than the CPUs, so that a team never outnumbers its CPUs (more threads
/// than CPUs, as under a CPU quota or with too many threads asked for, would only take turns).
inline int teamThreads(int blocks, int cpus) { return std::max(1, std::min(blocks, cpus)); }

/// Runs body(member) on every thread of one parallel region of teamThreads(blocks, CPUs the
/// process may use now) threads, all in one team of `blocks` blocks per phase. `body` must not
/// throw.
template <class Body>
void runTeam(int blocks, Body&& body) {
  const int cpus = processCpuBudget();
  std::optional<ThreadTeam> team;
#pragma omp parallel num_threads(teamThreads(blocks, cpus))
  {
#pragma omp single
    team.emplace(blocks, omp_get_num_threads(), cpus);
    ThreadTeam::Member member(*team, omp_get_thread_num());
    body(member);
  }
}

}  // namespace talvo
