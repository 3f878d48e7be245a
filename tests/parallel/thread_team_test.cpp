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
  int takenOver = 0;        // blocks of a held-up thread's number that another thread worked
};

// Runs `threads` threads through `phases` phases of a team of `blocks` blocks that may use
// `cpus` CPUs. Every `holdEvery` phases one thread in turn is held up for longer than a waiting
// thread spins, so that the others sleep and must be woken, and take over its block.
PhaseCheck runPhases(int blocks, int threads, int cpus, int phases, int holdEvery) {
  std::optional<ThreadTeam> team;
  std::vector<int> stamps(blocks, -1);  // the last phase that wrote each block
  std::vector<std::atomic<int>> claims(blocks);
  std::atomic<int> stale{0};
  std::atomic<int> takenOver{0};
#pragma omp parallel num_threads(threads)
  {
#pragma omp single
    team.emplace(blocks, omp_get_num_threads(), cpus);
    ThreadTeam::Member member(*team, omp_get_thread_num());
    const int members = team->threads();
    for (int phase = 0; phase < phases; ++phase) {
      const int heldUp = phase % holdEvery == 0 ? phase / holdEvery % members : -1;
      if (member.thread() == heldUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      member.forEachBlock([&](int block) {
        claims[block].fetch_add(1, std::memory_order_relaxed);
        stamps[block] = phase;
        if (block == heldUp && member.thread() != heldUp) takenOver.fetch_add(1);
      });
      member.endPhase();
      for (int block = 0; block < blocks; ++block) {
        if (stamps[block] != phase) stale.fetch_add(1, std::memory_order_relaxed);
      }
      member.endPhase();  // no block is written again before every thread has looked
    }
  }
  PhaseCheck check{team->threads(), {}, stale.load(), takenOver.load()};
  for (const std::atomic<int>& count : claims) check.claims.push_back(count.load());
  return check;
}

// Every block of every phase is claimed by exactly one thread, and what any thread wrote in a
// phase is seen by every thread after it: with as many threads as blocks, with fewer threads
// than blocks (a team cut down to its CPUs), with waiting threads that spin first (a CPU for
// each) and with ones that sleep at once (the team outnumbers its CPUs).
TEST(ThreadTeam, EachBlockOnceAndEveryWriteSeenAfterThePhase) {
  struct Case {
    int blocks;
    int threads;
    int cpus;
  };
  constexpr int kPhases = 3000;
  for (const Case c : {Case{6, 6, 6}, Case{6, 2, 2}, Case{7, 3, 15}, Case{6, 6, 2}}) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.threads) + " threads, " +
                 std::to_string(c.cpus) + " CPUs");
    const PhaseCheck check = runPhases(c.blocks, c.threads, c.cpus, kPhases, 100);
    ASSERT_EQ(check.threads, c.threads);
    EXPECT_EQ(check.stale, 0);
    EXPECT_GT(check.takenOver, 0);
    EXPECT_EQ(check.claims, std::vector<int>(c.blocks, kPhases));
  }
}

// Four threads for every core, more than the CPUs this process may use: every thread still
// meets every other at each phase and no write is lost.
TEST(ThreadTeam, FourThreadsPerCore) {
  const int threads = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  constexpr int kPhases = 1000;
  const PhaseCheck check = runPhases(threads, threads, processCpuBudget(), kPhases, 250);
  ASSERT_EQ(check.threads, threads);
  EXPECT_EQ(check.stale, 0);
  EXPECT_EQ(check.claims, std::vector<int>(threads, kPhases));
}

// A thread claims its own blocks (its number, then every `threads` on) before those of the
// others, which it takes from the next thread on; a block it took is no longer free for the
// thread it belongs to.
TEST(ThreadTeam, OwnBlocksFirstThenTheOthersStillFree) {
  ThreadTeam team(5, 2, 2);
  std::vector<int> first;
  std::vector<int> second;
  ThreadTeam::Member one(team, 1);
  ThreadTeam::Member zero(team, 0);
  one.forEachBlock([&](int block) { first.push_back(block); });
  zero.forEachBlock([&](int block) { second.push_back(block); });
  EXPECT_EQ(first, (std::vector<int>{1, 3, 0, 2, 4}));
  EXPECT_TRUE(second.empty());
}

// A region runs one thread per block, never more than the CPUs, and at least one.
TEST(TeamThreads, OnePerBlockUpToTheCpus) {
  EXPECT_EQ(teamThreads(15, 15), 15);
  EXPECT_EQ(teamThreads(30, 15), 15);
  EXPECT_EQ(teamThreads(15, 4), 4);
  EXPECT_EQ(teamThreads(2, 15), 2);
  EXPECT_EQ(teamThreads(0, 4), 1);
}

// runTeam gives every block of every phase to one thread, on no more threads than the CPUs
// the process may use and the OpenMP default, whatever the number of blocks.
TEST(RunTeam, BlocksWorkedOnceOnNoMoreThreadsThanCpus) {
  const int cpus = processCpuBudget();
  for (const int blocks : {1, 3, 4 * cpus}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    std::vector<std::atomic<int>> claims(blocks);
    std::atomic<int> threads{0};
    runTeam(blocks, [&](ThreadTeam::Member& member) {
      if (member.thread() == 0) threads = omp_get_num_threads();
      for (int phase = 0; phase < 100; ++phase) {
        member.forEachBlock([&](int block) { claims[block].fetch_add(1); });
        member.endPhase();
      }
    });
    EXPECT_EQ(threads.load(), teamThreads(blocks, std::min(cpus, omp_get_max_threads())));
    for (const std::atomic<int>& count : claims) EXPECT_EQ(count.load(), 100);
  }
}

// The tasks a fake probe says are runnable on the machine.
std::atomic<int> fakeRunnable{1};
std::optional<int> fakeProbe() {
  const int runnable = fakeRunnable.load();
  return runnable > 0 ? std::optional<int>(runnable) : std::nullopt;
}

// Waiting threads stop spinning after two looks in a row that see other tasks than the team's,
// and spin again after one look that sees none; a probe that cannot tell changes nothing. A
// team of one thread is the last to arrive at every phase, so each step below is one look.
TEST(ThreadBarrier, SleepsAtOnceWhileOtherTasksWantTheCpus) {
  struct Step {
    int runnable;  // what the probe says, 0 for nothing
    bool spinning;
  };
  const Step steps[] = {{1, true},  {4, true}, {1, true}, {4, true}, {4, false}, {0, false},
                        {9, false}, {1, true}, {0, true}, {2, true}, {2, false}};
  ThreadBarrier barrier(1, std::chrono::milliseconds(1), fakeProbe);
  ThreadBarrier::Waiter waiter;
  for (const Step& step : steps) {
    fakeRunnable = step.runnable;
    for (int phase = 0; phase < 64; ++phase) barrier.arriveAndWait(waiter);
    EXPECT_EQ(barrier.spinning(), step.spinning) << &step - steps;
  }
  ThreadBarrier sleeper(1, std::chrono::nanoseconds(0), fakeProbe);
  EXPECT_FALSE(sleeper.spinning());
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
