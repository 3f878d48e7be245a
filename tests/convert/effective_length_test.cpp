#include "convert/effective_length.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using talvo::convert::effectiveLength;
using talvo::convert::FragmentLengths;

// The expected values are length + 1 - E[l | 1 <= l <= length] of the normal density at whole
// bases, summed over every such l, rounded.
TEST(EffectiveLength, OfTheFragmentsThatFit) {
  struct Case {
    const char* name;
    std::int64_t length;
    FragmentLengths fragments;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"long transcript: length - mean + 1", 5000, {200, 30}, 4801},
      {"long transcript, fractional mean rounds", 1000, {199.6, 30}, 801},
      {"a mean and 2 deviations long: the long tail is cut", 260, {200, 30}, 63},
      {"as long as the mean", 200, {200, 30}, 25},
      {"shorter than the mean", 150, {200, 30}, 13},
      {"shorter than the mean, by more deviations", 150, {250, 25}, 6},
      {"shorter than every likely fragment", 20, {250, 25}, 3},
      {"two bases", 2, {200, 30}, 1},
      {"one base", 1, {200, 30}, 1},
      {"SD 0: length - mean + 1", 1000, {200, 0}, 801},
      {"SD 0: a half rounds away from zero", 1000, {199.5, 0}, 802},
      {"SD 0: shorter than the mean gets 1", 150, {200, 0}, 1},
      {"SD 0, mean 0: the length plus one", 10, {0, 0}, 11},
      {"a mean no transcript reaches", 300, {1e300, 30}, 1},
      {"a tiny deviation is the mean", 1000, {200, 1e-9}, 801},
  };
  for (const Case& c : cases)
    EXPECT_EQ(effectiveLength(c.length, c.fragments), c.expected) << c.name;
}

// Between the old rule (all fragments of the mean length) and the transcript's length, never
// shorter for a longer transcript; and for SD 0 exactly the old rule, whatever the length.
TEST(EffectiveLength, LiesBetweenTheMeanRuleAndTheLength) {
  for (const FragmentLengths fragments :
       {FragmentLengths{200, 30}, FragmentLengths{250, 25}, FragmentLengths{80, 15}}) {
    std::int64_t before = 1;
    for (std::int64_t length = 1; length <= 1500; ++length) {
      const std::int64_t meanRule = effectiveLength(length, {fragments.mean, 0});
      const std::int64_t effective = effectiveLength(length, fragments);
      ASSERT_GE(effective, meanRule) << length;
      ASSERT_LE(effective, length) << length;
      ASSERT_GE(effective, before) << length;
      ASSERT_EQ(meanRule, std::max<std::int64_t>(1, std::llround(length - fragments.mean + 1)))
          << length;
      before = effective;
    }
  }
}

}  // namespace
