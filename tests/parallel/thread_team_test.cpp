#include "parallel/thread_team.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace talvo {
namespace {

// Every block of every phase is claimed by exactly one thread, and what any thread wrote in a
// phase is seen by every thread after it. Some phases hold one thread up for longer than a
// waiting thread spins, so that the others sleep and must be woken, and take over the block of
// the thread held up.
TEST(ThreadTeam, EachBlockOnceAndEveryWriteSeenAfterThePhase) {
  constexpr int kThreads = 6;
  constexpr int kPhases = 3000;
  std::optional<ThreadTeam> team;
  std::vector<int> stamps(kThreads, -1);  // the last phase that wrote each block
  std::atomic<int> claims[kThreads] = {};
  std::atomic<int> stale{0};
  std::atomic<int> takenOver{0};  // blocks of a held-up thread that another thread worked
#pragma omp parallel num_threads(kThreads)
  {
#pragma omp single
    team.emplace(omp_get_num_threads());
    ThreadTeam::Member member(*team, omp_get_thread_num());
    for (int phase = 0; phase < kPhases; ++phase) {
      const int heldUp = phase % 100 == 0 ? phase / 100 % kThreads : -1;
      if (member.thread() == heldUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      member.forEachBlock([&](int block) {
        claims[block].fetch_add(1, std::memory_order_relaxed);
        stamps[block] = phase;
        if (block == heldUp && member.thread() != heldUp) takenOver.fetch_add(1);
      });
      member.endPhase();
      for (int block = 0; block < kThreads; ++block) {
        if (stamps[block] != phase) stale.fetch_add(1, std::memory_order_relaxed);
      }
      member.endPhase();  // no block is written again before every thread has looked
    }
  }
  ASSERT_EQ(team->threads(), kThreads);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(takenOver.load(), 0);
  for (int block = 0; block < kThreads; ++block) {
    EXPECT_EQ(claims[block].load(), kPhases) << "block " << block;
  }
}

}  // namespace
}  // namespace talvo
