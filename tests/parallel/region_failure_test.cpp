#include "parallel/region_failure.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace talvo {
namespace {

// Threads numbered below `throwing` throw from their guarded work; returns how many threads
// of the region's `threads` saw a failure after the barrier.
int runRegion(RegionFailure& failure, int threads, int throwing) {
  std::atomic<int> sawFailure{0};
#pragma omp parallel num_threads(threads)
  {
    const int thread = omp_get_thread_num();
    failure.guard([&] {
      if (thread < throwing) throw std::runtime_error("thread " + std::to_string(thread));
    });
#pragma omp barrier
    if (failure.failed()) sawFailure.fetch_add(1);
  }
  return sawFailure.load();
}

TEST(RegionFailure, KeepsOneExceptionAndEveryThreadSeesIt) {
  RegionFailure failure;
  EXPECT_EQ(runRegion(failure, 6, 4), 6);
  try {
    failure.rethrowIfFailed();
    FAIL() << "no exception rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("thread ", 0), 0u) << error.what();
  }
}

TEST(RegionFailure, NothingThrownNothingRethrown) {
  RegionFailure failure;
  EXPECT_EQ(runRegion(failure, 4, 0), 0);
  EXPECT_FALSE(failure.failed());
  EXPECT_NO_THROW(failure.rethrowIfFailed());
}

}  // namespace
}  // namespace talvo
