#include "platform/progress_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace talvo::progress {
namespace {

struct Duration {
  double seconds;
  const char* text;
};

TEST(ProgressLine, DurationsInTheirUnits) {
  const Duration cases[] = {
      {0.0, "0 s"},
      {0.4, "0 s"},
      {12.6, "13 s"},
      {59.4, "59 s"},
      {60.0, "1 min 00 s"},
      {185.0, "3 min 05 s"},
      {3599.0, "59 min 59 s"},
      {3600.0, "1 h 00 min"},
      {7625.0, "2 h 07 min"},
      {-3.0, "0 s"},
  };
  for (const Duration& c : cases) EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
}

struct Line {
  const char* phase;
  const char* unit;
  std::int64_t done;
  std::int64_t total;
  bool atMost;
  double seconds;
  const char* text;
};

TEST(ProgressLine, PhaseDoneOfTotalAndTimeLeft) {
  const Line cases[] = {
      // The time left is the time so far per step times the steps to come.
      {"Gibbs sampling", "iterations", 2048, 8192, false, 10.0,
       "Gibbs sampling: 2048 of 8192 iterations (25 %), 30 s left"},
      {"Gibbs sampling", "iterations", 5311, 8192, false, 120.0,
       "Gibbs sampling: 5311 of 8192 iterations (64 %), 1 min 05 s left"},
      {"Gibbs sampling", "iterations", 8191, 8192, false, 60.0,
       "Gibbs sampling: 8191 of 8192 iterations (99 %), 0 s left"},
      // Nothing done yet: no estimate.
      {"Gibbs sampling", "iterations", 0, 8192, false, 0.0,
       "Gibbs sampling: 0 of 8192 iterations (0 %)"},
      // A bound, not a total: no percentage, and the time left is a bound too.
      {"EM", "iterations", 100, 1000, true, 5.0,
       "EM: 100 of at most 1000 iterations, at most 45 s left"},
      // No total known: the count and the time so far.
      {"Reading the hits file", "reads", 1966080, 0, false, 3.2,
       "Reading the hits file: 1966080 reads, 3 s so far"},
  };
  for (const Line& c : cases) {
    EXPECT_EQ(lineText(c.phase, c.unit, c.done, c.total, c.atMost, c.seconds), c.text);
  }
}

}  // namespace
}  // namespace talvo::progress
