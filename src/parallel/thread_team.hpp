#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cpu_budget.hpp"

namespace talvo {

/// Whether threads waiting at a team's barrier spin before they sleep, judged from what the
/// kernel says about the team's own threads: every few milliseconds each thread of a team reads
/// how long it has waited on a run queue for a CPU, and while one of them waits there, other
/// tasks want the team's CPUs and waiting threads sleep at once, for a spinner would keep its
/// CPU from them and lose its own share of it for the next phase. Tasks on CPUs the team does not
/// run on change nothing. The rule outlives its teams, so that the regions of a run with teams
/// of one size, one after the other, go on from what the earlier ones saw.
class WaitRule {
 public:
  WaitRule() noexcept;
  WaitRule(const WaitRule&) = delete;
  WaitRule& operator=(const WaitRule&) = delete;

  /// Whether waiting threads spin now.
  bool spinning() const noexcept { return spinning_.load(std::memory_order_relaxed); }

  /// One look of a team: whether its threads waited for CPUs since its last look. A look taken
  /// while another team's is being judged is left out.
  void judge(bool delayed) noexcept;

  /// The rule of the teams of `threads` threads that runTeam starts: what a team of one size saw
  /// says nothing of a team of another, which the sampler may start beside the same processes.
  static WaitRule& forTeamOf(int threads) noexcept;

 private:
  std::mutex mutex_;
  std::atomic<bool> spinning_{true};
  int delayedLooks_ = 0;  // looks in a row that saw the team wait, while it spun
  int sleepLooks_ = 0;    // looks still to sleep through before spinning is tried again
  int nextSleep_;         // looks to sleep through the next time the team stops spinning
  int cleanLooks_;        // looks without waits since spinning was last tried again
};

/// A barrier for the threads of one parallel region that meet thousands of times a second. A
/// waiting thread spins for a fixed short time, which is all a balanced phase needs, then sleeps
/// on a futex, so that a thread held up does not leave its core to spinners for long; with no
/// spin time, or while its wait rule says so, it sleeps at once.
class ThreadBarrier {
 public:
  /// Where a thread learns how long it has waited on a run queue so far; nothing where the
  /// kernel does not tell.
  using WaitProbe = std::optional<RunQueueWait> (*)();
  /// The clock the barrier reads; steady_clock's, but for tests.
  using Clock = std::chrono::steady_clock::time_point (*)();

  /// A barrier for `threads` threads (at least 1) that spin for `spin` before they sleep, while
  /// `rule` says they spin.
  ThreadBarrier(int threads, std::chrono::nanoseconds spin, WaitRule& rule,
                WaitProbe probe = threadRunQueueWait, Clock clock = std::chrono::steady_clock::now)
      : threads_(threads),
        spin_(spin),
        rule_(rule),
        probe_(probe),
        clock_(clock),
        lookNow_(spin.count() > 0) {}
  ThreadBarrier(const ThreadBarrier&) = delete;
  ThreadBarrier& operator=(const ThreadBarrier&) = delete;

  /// What one thread remembers of its own waits: a thread that was taken off its CPU while it
  /// spun shares that CPU with another thread, and then sleeps at once for a while, so that it
  /// does not spend the share that its next phase needs.
  struct Waiter {
    int sleepsLeft = 0;                // waits still to sleep through without spinning
    std::optional<RunQueueWait> last;  // what the probe said at the thread's last look
  };

  /// Returns once all threads have called it; everything each thread wrote before its call is
  /// then visible to every thread.
  void arriveAndWait(Waiter& waiter) noexcept;

  /// Whether waiting threads spin now, before they sleep.
  bool spinning() const noexcept { return spin_.count() > 0 && rule_.spinning(); }

 private:
  void sleepWhile(std::uint32_t generation) noexcept;
  void lookAtTheWaits(Waiter& waiter) noexcept;
  void judgeTheLook() noexcept;

  const int threads_;
  const std::chrono::nanoseconds spin_;
  WaitRule& rule_;
  const WaitProbe probe_;
  const Clock clock_;
  // Set by the last thread to arrive when every thread is to look at its run-queue wait in the
  // next phase, before it arrives; the first phase is one. What they saw adds up in the next two.
  std::atomic<bool> lookNow_;
  std::atomic<std::int64_t> teamDelay_{0};
  std::atomic<int> lookers_{0};
  std::chrono::steady_clock::time_point lastLook_{};  // the last thread to arrive's only
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> generation_{0};  // the futex word
  // On a line of its own: a thread about to sleep writes it, while spinners poll the word.
  alignas(64) std::atomic<int> sleepers_{0};
};

/// How long a thread waiting at the barrier of a team of `threads` spins, given the `cpus` the
/// process may use: a short fixed time, and none at all when the team outnumbers the CPUs, for
/// then a spinner keeps a thread that has work from running (or uses up a CPU quota).
std::chrono::nanoseconds barrierSpin(int threads, int cpus);

/// The threads of one parallel region working through phases, each phase split into a fixed
/// number of blocks (block j of the static partition into that many, drawn with generator j
/// where there is one). Each thread first claims its own blocks (block j belongs to thread
/// j modulo the threads), so that a block's data and generator stay in one core's caches from
/// phase to phase, then any block no thread has claimed yet: a thread held up elsewhere (writing
/// the trace, or waiting for a busy core) leaves its blocks to the others. Each block is still
/// worked through whole, in order, by one thread, so the results depend on the number of blocks
/// only, never on the number of threads or on who claims what.
class ThreadTeam {
 public:
  /// A team of `threads` threads with `blocks` blocks per phase, its barrier set for a process
  /// that may use `cpus` CPUs.
  ThreadTeam(int blocks, int threads, int cpus)
      : blocks_(blocks),
        threads_(threads),
        barrier_(threads, barrierSpin(threads, cpus), WaitRule::forTeamOf(threads)),
        claimedIn_(static_cast<std::size_t>(blocks)) {}

  int blocks() const { return blocks_; }
  int threads() const { return threads_; }

  /// One thread's view of the team; it counts the phases that thread has ended.
  class Member {
   public:
    Member(ThreadTeam& team, int thread) : team_(team), thread_(thread) {}

    int thread() const { return thread_; }
    /// The threads of the team.
    int teamSize() const { return team_.threads_; }

    /// Calls work(block) for each block of the current phase this thread claims: its own
    /// first, then those of the other threads, from the next thread on, that are still free.
    template <class Work>
    void forEachBlock(Work&& work) {
      const int blocks = team_.blocks_, threads = team_.threads_;
      for (int block = thread_; block < blocks; block += threads) {
        if (claim(block)) work(block);
      }
      for (int other = 1; other < threads; ++other) {
        for (int block = (thread_ + other) % threads; block < blocks; block += threads) {
          if (claim(block)) work(block);
        }
      }
    }

    /// Ends the current phase: waits for every thread to end it.
    void endPhase() noexcept;

   private:
    // Marks `block` as taken in the current phase; false when another thread took it first.
    bool claim(int block) noexcept {
      std::atomic<std::uint32_t>& last = team_.claimedIn_[static_cast<std::size_t>(block)].phase;
      std::uint32_t seen = last.load(std::memory_order_relaxed);
      return seen != phase_ &&
             last.compare_exchange_strong(seen, phase_, std::memory_order_relaxed);
    }

    ThreadTeam& team_;
    const int thread_;
    ThreadBarrier::Waiter waiter_;
    std::uint32_t phase_ = 1;  // the phase before the first is 0, which every block starts in
  };

 private:
  // The phase in which a block was last claimed, one cache line each.
  struct alignas(64) BlockClaim {
    std::atomic<std::uint32_t> phase{0};
  };

  const int blocks_;
  const int threads_;
  ThreadBarrier barrier_;
  std::vector<BlockClaim> claimedIn_;
};

/// The threads a region of `blocks` blocks runs on when the process may use `cpus` CPUs: never
/// more than the CPUs, so that a team never outnumbers its CPUs (more threads than CPUs, as
/// under a CPU quota, beside busy processes or with too many threads asked for, would only take
/// turns), and of those the fewest that leave no thread more blocks to work than the most
/// threads would: 15 blocks on 11 CPUs run on 8 threads, for on 11 some thread works two blocks
/// too. At least one.
inline int teamThreads(int blocks, int cpus) {
  const int most = std::max(1, std::min(blocks, cpus));
  const int rounds = (std::max(blocks, 1) + most - 1) / most;  // blocks of the busiest thread
  return (std::max(blocks, 1) + rounds - 1) / rounds;
}

/// Sets the blocks of every phase of the run's teams (`talvo --blocks N`) to `blocks`, or with
/// 0 (the default) to one per thread of the OpenMP default. Called before any team starts.
void setRunBlocks(int blocks);

/// The blocks of a run's teams: those set by setRunBlocks, else the OpenMP default number of
/// threads, at least 1.
int runBlocks();

/// Runs body(member) on every thread of one parallel region of teamThreads(blocks, `cpus`, at
/// most the OpenMP default number of threads) threads, all in one team of `blocks` blocks per
/// phase. `body` must not throw.
template <class Body>
void runTeam(int blocks, int cpus, Body&& body) {
  std::optional<ThreadTeam> team;
#pragma omp parallel num_threads(teamThreads(blocks, std::min(cpus, omp_get_max_threads())))
  {
#pragma omp single
    team.emplace(blocks, omp_get_num_threads(), cpus);
    ThreadTeam::Member member(*team, omp_get_thread_num());
    body(member);
  }
}

/// runTeam on the CPUs the process may use now (processCpuBudget()).
template <class Body>
void runTeam(int blocks, Body&& body) {
  runTeam(blocks, processCpuBudget(), std::forward<Body>(body));
}

/// Runs body(member, blocks) as runTeam does, with the run's blocks (runBlocks()). `body` must
/// not throw.
template <class Body>
void inTeam(Body&& body) {
  const int blocks = runBlocks();
  runTeam(blocks, [&](ThreadTeam::Member& member) { body(member, blocks); });
}

/// inTeam on the CPUs that other processes leave free (freeCpuBudget(), or all of them before it
/// knows), for work whose results depend on nothing of its team: there a thread that takes turns
/// with a busy process on its CPU only holds the others up at every barrier.
template <class Body>
void inFreeTeam(Body&& body) {
  const int blocks = runBlocks();
  const int cpus = freeCpuBudget().value_or(processCpuBudget());
  runTeam(blocks, cpus, [&](ThreadTeam::Member& member) { body(member, blocks); });
}

}  // namespace talvo
