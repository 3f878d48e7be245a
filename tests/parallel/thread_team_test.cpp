#include "parallel/thread_team.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "first_cpu.hpp"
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
  ThreadTeam team(blocks, threads, cpus);
  std::vector<int> stamps(blocks, -1);  // the last phase that wrote each block
  std::vector<std::atomic<int>> claims(blocks);
  std::atomic<int> stale{0};
  std::atomic<int> takenOver{0};
  // Plain threads: the checks run under ThreadSanitizer too, which does not see into the OpenMP
  // runtime's own synchronisation.
  std::vector<std::thread> members;
  for (int thread = 0; thread < threads; ++thread) {
    members.emplace_back([&, thread] {
      ThreadTeam::Member member(team, thread);
      for (int phase = 0; phase < phases; ++phase) {
        const int heldUp = phase % holdEvery == 0 ? phase / holdEvery % threads : -1;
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
    });
  }
  for (std::thread& member : members) member.join();
  PhaseCheck check{team.threads(), {}, stale.load(), takenOver.load()};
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

// A region runs one thread per block, never more than the CPUs, and of those the fewest that
// leave the busiest thread no more blocks than the most would; at least one.
TEST(TeamThreads, OnePerBlockUpToTheCpusOrFewerForTheSameRounds) {
  struct Case {
    int blocks;
    int cpus;
    int threads;
  };
  for (const Case c : {Case{15, 15, 15}, Case{30, 15, 15}, Case{15, 4, 4}, Case{2, 15, 2},
                       Case{0, 4, 1}, Case{15, 14, 8}, Case{15, 11, 8}, Case{15, 7, 5},
                       Case{8, 15, 8}, Case{16, 9, 8}, Case{15, 1, 1}, Case{1, 0, 1}}) {
    EXPECT_EQ(teamThreads(c.blocks, c.cpus), c.threads)
        << c.blocks << " blocks, " << c.cpus << " CPUs";
  }
}

// runTeam gives every block of every phase to one thread, on no more threads than the CPUs
// it is given (by default those the process may use) and the OpenMP default, whatever the
// number of blocks.
TEST(RunTeam, BlocksWorkedOnceOnNoMoreThreadsThanCpus) {
  const int budget = processCpuBudget();
  for (const int cpus : {budget, 2}) {
    for (const int blocks : {1, 3, 4 * budget}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks on " + std::to_string(cpus) + " CPUs");
      std::vector<std::atomic<int>> claims(blocks);
      std::atomic<int> threads{0};
      const auto body = [&](ThreadTeam::Member& member) {
        if (member.thread() == 0) threads = omp_get_num_threads();
        for (int phase = 0; phase < 100; ++phase) {
          member.forEachBlock([&](int block) { claims[block].fetch_add(1); });
          member.endPhase();
        }
      };
      if (cpus == budget) {
        runTeam(blocks, body);
      } else {
        runTeam(blocks, cpus, body);
      }
      EXPECT_EQ(threads.load(), teamThreads(blocks, std::min(cpus, omp_get_max_threads())));
      for (const std::atomic<int>& count : claims) EXPECT_EQ(count.load(), 100);
    }
  }
}

// A clock for the barrier that moves only when told: by `fakeStep` at each reading, and by
// what a test adds to `fakeTime`. Each thread has a time of its own, so that one thread's
// readings never show in another's gaps.
thread_local std::int64_t fakeTime = 0;
std::atomic<std::int64_t> fakeStep{0};
std::chrono::steady_clock::time_point fakeClock() {
  fakeTime += fakeStep.load();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fakeTime));
}

// The run-queue wait a fake probe tells the calling thread; nothing while its fakeKnown is false.
thread_local std::int64_t fakeDelay = 0;
thread_local std::int64_t fakeTurns = 0;
thread_local bool fakeKnown = true;
std::optional<RunQueueWait> fakeProbe() {
  if (!fakeKnown) return std::nullopt;
  return RunQueueWait{fakeDelay, fakeTurns};
}

// Waiting threads stop spinning after two looks in a row that see the team wait for CPUs, beyond
// its wake-ups, for more than an eighth of the time; sleep through four looks, then try again,
// and one look with waits during a try stops them for twice as long; sixteen looks without waits
// after a try make the next stop four looks again. A look that cannot tell changes nothing, and
// the look after it only starts a window again. A team of one thread is the last to arrive at
// every phase; each step below is 20 ms and one look.
TEST(ThreadBarrier, StopsSpinningWhileTheTeamWaitsForCpus) {
  struct Step {
    std::int64_t delayMs;  // run-queue wait since the last look
    int turns;             // turns on a CPU since the last look, 50 us of wake-up each
    bool known;
    bool spinning;  // after the look
  };
  const std::vector<Step> steps = {
      {0, 0, true, true},  // the first look only starts the window
      {0, 0, true, true},  {6, 0, true, true},   {0, 0, true, true},
      {6, 0, true, true},  {7, 100, true, true},  // 5 ms of wake-ups leave 2 ms: no wait
      {6, 0, false, true}, {6, 0, true, true},   {9, 0, true, true},
      {6, 0, true, false},  // stops: four looks
      {0, 0, true, false}, {0, 0, true, false},  {9, 0, false, false},
      {0, 0, true, false}, {0, 0, true, false},  {0, 0, true, true},  // tries again
      {6, 0, true, false},  // and stops at once: eight looks
      {0, 0, true, false}, {0, 0, true, false},  {0, 0, true, false},
      {0, 0, true, false}, {0, 0, true, false},  {0, 0, true, false},
      {0, 0, true, false}, {0, 0, true, true},
  };
  fakeStep = 0;
  WaitRule rule;
  ThreadBarrier barrier(1, std::chrono::milliseconds(1), rule, fakeProbe, fakeClock);
  ThreadBarrier::Waiter waiter;
  std::size_t step = 0;
  // One phase that finds the look due, one that looks.
  const auto look = [&](const Step& s) {
    fakeTime += 20'000'000;
    fakeDelay += s.delayMs * 1'000'000;
    fakeTurns += s.turns;
    fakeKnown = s.known;
    barrier.arriveAndWait(waiter);
    barrier.arriveAndWait(waiter);
    EXPECT_EQ(barrier.spinning(), s.spinning) << "step " << step;
    ++step;
  };
  for (const Step& s : steps) look(s);
  // Sixteen looks without waits after the try: the next stop is four looks again.
  for (int i = 0; i < 16; ++i) look({0, 0, true, true});
  look({6, 0, true, true});
  look({6, 0, true, false});
  for (int i = 0; i < 3; ++i) look({0, 0, true, false});
  look({0, 0, true, true});

  WaitRule never;
  ThreadBarrier sleeper(1, std::chrono::nanoseconds(0), never, fakeProbe, fakeClock);
  EXPECT_FALSE(sleeper.spinning());
}

// The team judges by its most delayed thread, not by the sum of its threads' waits: two threads
// that each wait 2 ms of 20 leave it spinning, one that waits 3 ms of 20 stops it.
TEST(ThreadBarrier, JudgedByTheMostDelayedThread) {
  fakeStep = 0;
  WaitRule rule;
  ThreadBarrier barrier(2, std::chrono::milliseconds(1), rule, fakeProbe, fakeClock);
  // Per step and thread, the run-queue wait in ms; and whether the team spins after the step.
  struct Step {
    int delayMs[2];
    bool spinning;
  };
  const std::vector<Step> steps = {
      {{0, 0}, true}, {{2, 2}, true}, {{2, 2}, true},
      {{2, 2}, true}, {{0, 3}, true}, {{0, 3}, false},
  };
  std::vector<bool> seen(steps.size());
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 2; ++thread) {
    threads.emplace_back([&, thread] {
      ThreadBarrier::Waiter waiter;
      for (std::size_t step = 0; step < steps.size(); ++step) {
        fakeTime += 20'000'000;
        fakeDelay += steps[step].delayMs[thread] * 1'000'000;
        barrier.arriveAndWait(waiter);
        barrier.arriveAndWait(waiter);
        if (thread == 0) seen[step] = barrier.spinning();
        barrier.arriveAndWait(waiter);  // nobody looks at the rule while it changes
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t step = 0; step < steps.size(); ++step) {
    EXPECT_EQ(seen[step], steps[step].spinning) << "step " << step;
  }
}

// A spinner that finds a gap of 100 us or more between two of its looks at the clock was taken
// off its CPU: it sleeps at once through its next 256 waits, one fewer left at each. One whose
// clock moves slowly runs out of its spin time instead, and spins again at each wait. The other
// thread comes late to every wait.
TEST(ThreadBarrier, SleepsAtOnceAfterBeingTakenOffItsCpu) {
  struct Case {
    std::int64_t stepNs;  // how far the clock moves at each reading
    bool preempted;
  };
  constexpr int kWaits = 257;
  for (const Case c : {Case{200'000, true}, Case{1'000, false}}) {
    SCOPED_TRACE(std::to_string(c.stepNs) + " ns a reading");
    fakeStep = c.stepNs;
    fakeKnown = false;
    WaitRule rule;
    ThreadBarrier barrier(2, std::chrono::milliseconds(1), rule, fakeProbe, fakeClock);
    ThreadBarrier::Waiter spinner;
    ThreadBarrier::Waiter late;
    std::vector<int> sleepsLeft;
    std::thread other([&] {
      for (int wait = 0; wait < kWaits; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait == 0 ? 20 : 2));
        barrier.arriveAndWait(late);
      }
    });
    for (int wait = 0; wait < kWaits; ++wait) {
      barrier.arriveAndWait(spinner);
      sleepsLeft.push_back(spinner.sleepsLeft);
    }
    other.join();
    // A wait at which the spinner came last after all (on a loaded machine) leaves the count.
    EXPECT_EQ(sleepsLeft[0], c.preempted ? 256 : 0);
    int fewer = 0;
    for (int wait = 1; wait < kWaits; ++wait) {
      const int drop = sleepsLeft[wait - 1] - sleepsLeft[wait];
      EXPECT_TRUE(drop == 0 || (c.preempted && drop == 1)) << "wait " << wait;
      fewer += drop;
    }
    if (c.preempted) {
      EXPECT_GE(fewer, kWaits / 2);
    }
  }
  fakeStep = 0;
  fakeKnown = true;
}

// The rule as the kernel drives it: the two threads of a team and a busy thread, all held to one
// CPU, wait on its run queue for each other, and the team's waiting threads stop spinning.
TEST(ThreadBarrier, StopsSpinningWhenItsThreadsShareTheirCpu) {
  if (!threadRunQueueWait()) GTEST_SKIP() << "the kernel keeps no run-queue waits here";
  const cpu_set_t one = firstCpuOfTheMask();
  ASSERT_EQ(CPU_COUNT(&one), 1);
  WaitRule rule;
  ThreadBarrier barrier(2, std::chrono::milliseconds(1), rule);
  std::atomic<bool> held{true};
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  const auto work = [](std::chrono::microseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  std::thread busy([&] {
    if (sched_setaffinity(0, sizeof one, &one) != 0) held = false;
    while (!done.load(std::memory_order_relaxed)) work(std::chrono::microseconds(100));
  });
  std::vector<std::thread> members;
  for (int thread = 0; thread < 2; ++thread) {
    members.emplace_back([&, thread] {
      if (sched_setaffinity(0, sizeof one, &one) != 0) held = false;
      ThreadBarrier::Waiter waiter;
      // Each phase takes a time slice or more, so 400 phases outlast the looks the rule needs.
      for (int phase = 0; phase < 400; ++phase) {
        work(std::chrono::microseconds(thread == 0 ? 200 : 50));
        barrier.arriveAndWait(waiter);
        if (thread == 0 && !rule.spinning()) stopped = true;
      }
    });
  }
  for (std::thread& member : members) member.join();
  done = true;
  busy.join();
  if (!held) GTEST_SKIP() << "the threads could not be held to one CPU";
  EXPECT_TRUE(stopped.load());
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
