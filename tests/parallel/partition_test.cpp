#include "parallel/partition.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace talvo {
namespace {

TEST(BlockRange, Cases) {
  struct Case {
    std::int32_t n, threads;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {10, 1, {{0, 10}}},
      {10, 2, {{0, 5}, {5, 10}}},
      {10, 3, {{0, 4}, {4, 8}, {8, 10}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      // Fewer items than threads: the block size rounds up to 1 and the last threads idle.
      {2, 5, {{0, 1}, {1, 2}, {2, 2}, {2, 2}, {2, 2}}},
      // Rounding up can leave a thread with nothing even when n > threads.
      {9, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 9}}},
      {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    for (std::int32_t i = 0; i < c.threads; ++i) {
      const Block b = blockRange(c.n, c.threads, i);
      EXPECT_EQ(b.begin, c.blocks[i].begin) << "n=" << c.n << " T=" << c.threads << " i=" << i;
      EXPECT_EQ(b.end, c.blocks[i].end) << "n=" << c.n << " T=" << c.threads << " i=" << i;
    }
  }
}

TEST(BlockRange, LargeCountsDoNotOverflow) {
  const std::int32_t n = 2147483647;
  const Block last = blockRange(n, 7, 6);
  EXPECT_EQ(last.end, n);
  EXPECT_LT(last.begin, last.end);
}

}  // namespace
}  // namespace talvo
