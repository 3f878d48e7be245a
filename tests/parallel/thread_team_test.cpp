#include "parallel/thread_team.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu_budget.hpp"

namespace talvo {
namespace {

// What one run of a team through its phases saw.
struct PhaseCheck {
  int threads = 0;
  std::vector<int> claims;  // how many times each block was worked
  int stale = 0;            // looks after a phase that missed a write of that phase
  int takenOver = 0;        // blocks of a held-up thread that another thread worked
  int workers = 0;          // threads that worked a block
};

// Runs `threads` threads through `phases` phases of a team that may use `cpus` CPUs (none: the
// CPUs of the process). Every `holdEvery` phases one thread in turn is held up for longer than
// a waiting thread spins, so that the others sleep and must be woken, and take over its block.
PhaseCheck runPhases(int threads, int phases, std::optional<int> cpus, int holdEvery) {
  std::optional<ThreadTeam> team;
  std::vector<int> stamps(threads, -1);  // the last phase that wrote each block
  std::vector<std::atomic<int>> claims(threads);
  std::vector<std::atomic<int>> worked(threads);  // blocks worked by each thread
  std::atomic<int> stale{0};
  std::atomic<int> takenOver{0};
#pragma omp parallel num_threads(threads)
  {
#pragma omp single
    {
      if (cpus) {
        team.emplace(omp_get_num_threads(), *cpus);
      } else {
        team.emplace(omp_get_num_threads());
      }
    }
    ThreadTeam::Member member(*team, omp_get_thread_num());
    for (int phase = 0; phase < phases; ++phase) {
      const int heldUp = phase % holdEvery == 0 ? phase / holdEvery % threads : -1;
      if (member.thread() == heldUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      member.forEachBlock([&](int block) {
        claims[block].fetch_add(1, std::memory_order_relaxed);
        worked[member.thread()].fetch_add(1, std::memory_order_relaxed);
        stamps[block] = phase;
        if (block == heldUp && member.thread() != heldUp) takenOver.fetch_add(1);
      });
      member.endPhase();
      for (int block = 0; block < threads; ++block) {
        if (stamps[block] != phase) stale.fetch_add(1, std::memory_order_relaxed);
      }
      member.endPhase();  // no block is written again before every thread has looked
    }
  }
  PhaseCheck check{team->threads(), {}, stale.load(), takenOver.load()};
  for (const std::atomic<int>& count : claims) check.claims.push_back(count.load());
  for (const std::atomic<int>& count : worked) check.workers += count.load() > 0 ? 1 : 0;
  return check;
}

// Every block of every phase is claimed by exactly one thread, and what any thread wrote in a
// phase is seen by every thread after it, with waiting threads that spin first (a CPU for
// each) and with ones that sleep at once (the team outnumbers its CPUs); no more threads work
// blocks than there are CPUs.
TEST(ThreadTeam, EachBlockOnceAndEveryWriteSeenAfterThePhase) {
  constexpr int kThreads = 6;
  constexpr int kPhases = 3000;
  for (const int cpus : {kThreads, 2, 1}) {
    SCOPED_TRACE("cpus " + std::to_string(cpus));
    const PhaseCheck check = runPhases(kThreads, kPhases, cpus, 100);
    ASSERT_EQ(check.threads, kThreads);
    EXPECT_EQ(check.stale, 0);
    EXPECT_GT(check.takenOver, 0);
    EXPECT_EQ(check.claims, std::vector<int>(kThreads, kPhases));
    EXPECT_GE(check.workers, 1);
    EXPECT_LE(check.workers, cpus);
  }
}

// Four threads for every core, on the CPUs this process may use: every thread still meets
// every other at each phase, no write is lost, and no more threads work than there are CPUs.
TEST(ThreadTeam, FourThreadsPerCore) {
  const int threads = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  constexpr int kPhases = 1000;
  const PhaseCheck check = runPhases(threads, kPhases, std::nullopt, 250);
  ASSERT_EQ(check.threads, threads);
  EXPECT_EQ(check.stale, 0);
  EXPECT_EQ(check.claims, std::vector<int>(threads, kPhases));
  EXPECT_LE(check.workers, processCpuBudget());
}

// A waiting thread spins only while the team has a CPU for each of its threads.
TEST(BarrierSpin, NoneWhenTheTeamOutnumbersItsCpus) {
  struct Case {
    int threads;
    int cpus;
    bool spins;
  };
  for (const Case c :
       {Case{1, 1, true}, Case{2, 15, true}, Case{15, 15, true}, Case{16, 15, false},
        Case{30, 15, false}, Case{15, 4, false}, Case{4, 4, true}, Case{2, 1, false}}) {
    EXPECT_EQ(barrierSpin(c.threads, c.cpus) > std::chrono::nanoseconds(0), c.spins)
        << c.threads << " threads on " << c.cpus << " CPUs";
  }
}

}  // namespace
}  // namespace talvo
