/*
 * Pins formatGeneral6 to what printf gives for %g, on chosen values and on random ones across the
 * range of double, and checks NaN apart because printf may put a sign before it.
 */
#include "formats/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace talvo {
namespace {

TEST(FormatGeneral6, Examples) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Six significant digits turn 999999.5 into 1e+06: rounding raises the exponent from 5 to 6,
  // where %g leaves fixed notation. At the low end 0.0001 is still fixed and 1e-5 is not.
  const Case cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {1e-5, "1e-05"},
      {2.5e6, "2.5e+06"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.333333"},
      {-1.0 / 3, "-0.333333"},
      {1024, "1024"},
      {0.0, "0"},
      {999999.5, "1e+06"},
      {-inf, "-inf"},
      {inf, "inf"},
      {1e-300, "1e-300"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {-0.0, "-0"},
      {1.5e308, "1.5e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatGeneral6(c.value), c.text) << c.text;
}

TEST(FormatGeneral6, EveryNanWithoutSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(formatGeneral6(nan), "nan");
  EXPECT_EQ(formatGeneral6(-nan), "nan");
  EXPECT_EQ(formatGeneral6(std::log(-1.0)), "nan");
}

TEST(FormatGeneral6, MatchesPrintfOnRandomValues) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 308);
  char expected[64];
  for (int i = 0; i < 200000; ++i) {
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    // At exponent 308 a mantissa such as 5 overflows to infinity; exponents near -320 reach the
    // subnormals.
    if (!std::isfinite(v)) continue;
    std::snprintf(expected, sizeof expected, "%g", v);
    ASSERT_EQ(formatGeneral6(v), expected) << v;
  }
}

}  // namespace
}  // namespace talvo
