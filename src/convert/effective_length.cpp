#include "convert/effective_length.hpp"

#include <algorithm>
#include <cmath>

namespace talvo::convert {
namespace {

// Fragment lengths more than this many deviations from the most likely one that fits weigh
// less than exp(-50) of it: they are left out of the mean.
constexpr double kDeviations = 10;

/// Sums of the weights and of the weighted lengths.
struct WeightSums {
  double weights = 0;
  double weighted = 0;
};

/// Adds the normal densities of the whole lengths from `from` (excluded) on, `step` (+1 or -1)
/// at a time, up to `last`, relative to the density at `from`. Each density is the one before
/// times the ratio of the two, a ratio that itself changes by the factor exp(-1 / sd^2) from one
/// length to the next, so no exponential is taken per length; a density that underflows ends the
/// sum, since the densities fall away from the most likely length.
void addDensities(double from, double last, double step, const FragmentLengths& fragments,
                  WeightSums& sums) {
  const double twoVariance = 2 * fragments.sd * fragments.sd;
  double ratio = std::exp(-(2 * step * (from - fragments.mean) + 1) / twoVariance);
  const double ratioFactor = std::exp(-2 / twoVariance);
  double w = 1;
  for (double l = from + step; step > 0 ? l <= last : l >= last; l += step) {
    w *= ratio;
    ratio *= ratioFactor;
    if (!(w > 0)) break;
    sums.weights += w;
    sums.weighted += w * l;
  }
}

/// E[l | 1 <= l <= length], l in whole bases weighted by the normal density, from the most
/// likely length in range outwards. The weights are relative to that length's, so a transcript
/// far shorter than the mean (whose densities would all underflow) still gets a mean in range.
double meanFittingLength(std::int64_t length, const FragmentLengths& fragments) {
  const double top = static_cast<double>(length);
  const double mode = std::clamp(std::round(fragments.mean), 1.0, top);
  const double reach = std::ceil(kDeviations * fragments.sd);
  WeightSums sums{1, mode};
  addDensities(mode, std::max(1.0, mode - reach), -1, fragments, sums);
  addDensities(mode, std::min(top, mode + reach), 1, fragments, sums);
  return sums.weighted / sums.weights;
}

}  // namespace

std::int64_t effectiveLength(std::int64_t length, const FragmentLengths& fragments) {
  if (length < 1) return 1;
  const double meanLength =
      fragments.sd > 0 ? meanFittingLength(length, fragments) : fragments.mean;
  return std::max<std::int64_t>(1, std::llround(static_cast<double>(length) - meanLength + 1.0));
}

}  // namespace talvo::convert
