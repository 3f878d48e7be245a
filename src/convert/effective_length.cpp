#include "convert/effective_length.hpp"

#include <algorithm>
#include <cmath>

namespace talvo::convert {
namespace {

// Fragment lengths more than this many deviations from the most likely one that fits weigh
// less than exp(-50) of it: they are left out of the mean.
constexpr double kDeviations = 10;

/// E[l | 1 <= l <= length], l in whole bases weighted by the normal density. Each weight is
/// taken relative to that of the most likely length in range, `mode`, so a transcript far
/// shorter than the mean (whose densities would all underflow) still gets a mean in its range.
double meanFittingLength(std::int64_t length, const FragmentLengths& fragments) {
  const double mean = fragments.mean, sd = fragments.sd;
  const double mode = std::clamp(std::round(mean), 1.0, static_cast<double>(length));
  const double reach = std::ceil(kDeviations * sd);
  const auto first = static_cast<std::int64_t>(std::max(1.0, mode - reach));
  const auto last = static_cast<std::int64_t>(std::min(static_cast<double>(length), mode + reach));
  double weights = 0, weighted = 0;
  for (std::int64_t whole = first; whole <= last; ++whole) {
    const double l = static_cast<double>(whole);
    // log(density(l) / density(mode)), as a product that stays finite for any mean.
    const double exponent = 0.5 * ((mode - l) / sd) * ((mode + l - 2 * mean) / sd);
    const double w = l == mode ? 1.0 : std::exp(exponent);
    if (!(w > 0)) continue;  // underflow, or an overflow to NaN in the exponent
    weights += w;
    weighted += w * l;
  }
  return weighted / weights;
}

}  // namespace

std::int64_t effectiveLength(std::int64_t length, const FragmentLengths& fragments) {
  if (length < 1) return 1;
  const double meanLength =
      fragments.sd > 0 ? meanFittingLength(length, fragments) : fragments.mean;
  return std::max<std::int64_t>(1, std::llround(static_cast<double>(length) - meanLength + 1.0));
}

}  // namespace talvo::convert
