#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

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

/// The threads of one parallel region working through phases, each phase split into one block
/// per thread (block j of the static partition, drawn with generator j where there is one). A
/// block goes to whichever thread claims it first, so a thread held up elsewhere (writing the
/// trace, or waiting for a busy core) leaves its block to the others; each block is still worked
/// through whole, in order, by one thread, so the results do not depend on who claims it.
class ThreadTeam {
 public:
  /// A team of `threads` threads with `threads` blocks per phase, its barrier set for the CPUs
  /// the process may use now (counted once, by the thread that makes the team).
  explicit ThreadTeam(int threads);
  /// The same for a process that may use `cpus` CPUs.
  ThreadTeam(int threads, int cpus)
      : threads_(threads),
        claimers_(std::max(1, std::min(threads, cpus))),
        barrier_(threads, barrierSpin(threads, cpus)) {}

  int threads() const { return threads_; }

  /// One thread's view of the team; it counts the phases that thread has ended.
  class Member {
   public:
    Member(ThreadTeam& team, int thread) : team_(team), thread_(thread) {}

    int thread() const { return thread_; }

    /// Calls work(block) for each block of the current phase this thread claims.
    template <class Work>
    void forEachBlock(Work&& work) {
      if (thread_ >= team_.claimers_) return;
      std::atomic<int>& next = team_.next_[phase_ & 1];
      for (int block = next.fetch_add(1, std::memory_order_relaxed); block < team_.threads_;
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
  const int threads_;
  // Threads 0 to claimers_ - 1 claim blocks, no more than there are CPUs: the others only meet
  // the team at each barrier, so that a team that outnumbers its CPUs works as a team of one
  // thread per CPU, on the same blocks.
  const int claimers_;
  ThreadBarrier barrier_;
  // Block counters of the phases in turn; the one of the phase before the current is reset by
  // thread 0, while no thread uses it.
  alignas(64) std::atomic<int> next_[2] = {0, 0};
};

}  // namespace talvo
