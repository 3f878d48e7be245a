#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "input/combinations.hpp"

namespace talvo {

/// How the EM loop ended.
struct EmResult {
  std::int32_t steps = 0;  // steps made, 1 to 1000
  double lastRatio = 0.0;  // log likelihood gain of the last step
};

/// Runs the EM estimator from the zeroed `mu`: initial value, steps until the gain is at most 0.1
/// (or not a number) or 1000 steps have run. Leaves the estimate in `mu` and a copy in `mu_em`,
/// and writes the header line and the "EM iteration " lines to `out`, which it switches to fixed
/// notation with five decimals for good.
EmResult runEm(const EstimationInput& input, std::vector<double>& mu, std::vector<double>& mu_em,
               std::ostream& out);

}  // namespace talvo
