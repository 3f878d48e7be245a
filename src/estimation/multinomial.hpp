#pragma once

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <cstddef>

namespace talvo {

/// GSL's gsl_pow_uint: x to the power n by repeated squaring, with its rounding.
inline double powUint(double x, unsigned int n) {
  double value = 1.0;
  do {
    if ((n & 1) != 0) value *= x;
    n >>= 1;
    x *= x;
  } while (n != 0);
  return value;
}

/// gsl_ran_binomial(rng, p, n): the same number, from the same draws of `rng`. A mean below 14
/// takes GSL's inversion of the distribution function, written out here so that the sampler's
/// many small draws make no calls; larger means go to GSL itself.
inline unsigned int drawBinomial(gsl_rng* rng, double p, unsigned int n) {
  if (n == 0) return 0;
  if (p == 1.0) {
    // GSL works with 1 - p = 0: its first step always ends the inversion, after one draw.
    rng->type->get_double(rng->state);
    return n;
  }
  const bool flipped = p > 0.5;
  const double small = flipped ? 1.0 - p : p;
  const double q = 1 - small;
  const double s = small / q;
  const double mean = n * small;
  if (!(mean < 14)) return gsl_ran_binomial(rng, p, n);
  const double first = powUint(q, n);
  while (true) {
    double f = first;
    double u = rng->type->get_double(rng->state);
    // Rounding may leave u above the sum of the first 111 terms; GSL draws again then.
    for (int ix = 0; ix <= 110; ++ix) {
      if (u < f) return flipped ? n - ix : ix;
      u -= f;
      f *= s * (n - ix) / (ix + 1);
    }
  }
}

/// gsl_ran_multinomial's draws for `trials` among `size` categories of non-negative `weights`
/// whose sum, added up in order, is `norm`: calls place(k, count) for each category k that gets
/// trials, in order, from the same draws of `rng` as GSL. Categories after the last trial is
/// placed take no draw in GSL either, and are not visited.
template <typename Place>
inline void drawMultinomial(gsl_rng* rng, std::size_t size, unsigned int trials,
                            const double* weights, double norm, const Place& place) {
  double before = 0.0;  // the weights of the categories drawn so far
  unsigned int left = trials;
  for (std::size_t k = 0; k < size && left > 0; ++k) {
    if (weights[k] > 0.0) {
      const unsigned int drawn = drawBinomial(rng, weights[k] / (norm - before), left);
      if (drawn > 0) place(k, drawn);
      left -= drawn;
    }
    before += weights[k];
  }
}

/// gsl_ran_multinomial(rng, size, trials, weights, counts), weights non-negative: the same
/// counts from the same draws of `rng`.
inline void drawMultinomial(gsl_rng* rng, std::size_t size, unsigned int trials,
                            const double* weights, unsigned int* counts) {
  double norm = 0.0;
  for (std::size_t k = 0; k < size; ++k) norm += weights[k];
  for (std::size_t k = 0; k < size; ++k) counts[k] = 0;
  drawMultinomial(rng, size, trials, weights, norm,
                  [counts](std::size_t k, unsigned int drawn) { counts[k] = drawn; });
}

}  // namespace talvo
