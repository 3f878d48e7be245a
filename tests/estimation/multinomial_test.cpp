#include "estimation/multinomial.hpp"

#include <gsl/gsl_pow_int.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace talvo {
namespace {

// Two MT19937 generators of one seed: one for talvo's draws, one for GSL's.
struct GeneratorPair {
  explicit GeneratorPair(unsigned long seed)
      : ours(gsl_rng_alloc(gsl_rng_mt19937)), gsls(gsl_rng_alloc(gsl_rng_mt19937)) {
    gsl_rng_set(ours, seed);
    gsl_rng_set(gsls, seed);
  }
  ~GeneratorPair() {
    gsl_rng_free(ours);
    gsl_rng_free(gsls);
  }
  GeneratorPair(const GeneratorPair&) = delete;
  GeneratorPair& operator=(const GeneratorPair&) = delete;
  gsl_rng* ours;
  gsl_rng* gsls;
};

TEST(PowUint, RoundsAsGslDoes) {
  for (double x : {0.0, 0.3, 0.999999, 1.0, 1.0000001, 2.5})
    for (unsigned int n : {0u, 1u, 2u, 7u, 1000u, 4294967295u})
      EXPECT_EQ(powUint(x, n), gsl_pow_uint(x, n)) << x << "^" << n;
}

// Each draw the number GSL draws, taking as many numbers of the generator: both generators
// agree on every draw and after the last. The means span both of GSL's methods (below and
// above 14), p on both sides of 1/2, and the ends 0 and 1.
TEST(DrawBinomial, DrawsWhatGslDraws) {
  const double ps[] = {0.0, 1e-9, 0.001, 0.07, 0.3, 0.5, 0.5000001, 0.93, 0.999, 1.0};
  const unsigned int ns[] = {0, 1, 2, 13, 40, 199, 5000, 3000000};
  for (double p : ps) {
    for (unsigned int n : ns) {
      GeneratorPair generators(static_cast<unsigned long>(n) * 31 + 7);
      for (int draw = 0; draw < 300; ++draw) {
        ASSERT_EQ(drawBinomial(generators.ours, p, n), gsl_ran_binomial(generators.gsls, p, n))
            << "p " << p << ", n " << n << ", draw " << draw;
      }
      EXPECT_EQ(gsl_rng_get(generators.ours), gsl_rng_get(generators.gsls))
          << "p " << p << ", n " << n;
    }
  }
}

struct MultinomialCase {
  std::vector<double> weights;
  unsigned int trials;
};

// The sampler's weights: zeros anywhere, one category, one that takes most trials, fewer trials
// than categories, and weights whose sum leaves the last category a probability of exactly 1.
TEST(DrawMultinomial, DrawsWhatGslDraws) {
  const MultinomialCase cases[] = {
      {{2.5}, 17},
      {{0.0}, 5},
      {{1.0, 1.0}, 0},
      {{0.0, 3.0, 0.0, 1.0}, 12},
      {{1e-12, 4.0, 0.25}, 900},
      {{0.1, 0.2, 0.3, 0.4, 0.0}, 3},
      {{5.0, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3}, 250000},
      {{0.5, 0.25, 0.125, 0.125}, 64},
      {std::vector<double>(40, 0.7), 2},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const MultinomialCase& test = cases[c];
    const std::size_t size = test.weights.size();
    GeneratorPair generators(100 + c);
    std::vector<unsigned int> ours(size), gsls(size);
    for (int draw = 0; draw < 200; ++draw) {
      drawMultinomial(generators.ours, size, test.trials, test.weights.data(), ours.data());
      gsl_ran_multinomial(generators.gsls, size, test.trials, test.weights.data(), gsls.data());
      ASSERT_EQ(ours, gsls) << "case " << c << ", draw " << draw;
    }
    EXPECT_EQ(gsl_rng_get(generators.ours), gsl_rng_get(generators.gsls)) << "case " << c;
  }
}

}  // namespace
}  // namespace talvo
