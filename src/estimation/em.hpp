#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "estimation/estimation_input.hpp"

namespace talvo {

/// The fixed constants of the EM loop: the most steps it makes, and the log likelihood gain at
/// or below which it stops.
inline constexpr int kEmMaxSteps = 1000;
inline constexpr double kEmEpsilon = 0.1;

/// How the EM loop ended.
struct EmResult {
  std::int32_t steps = 0;  // steps made, 1 to 1000
  double lastRatio = 0.0;  // log likelihood gain of the last step
};

/// One block's partial sums of a log likelihood, alone on its cache line.
struct alignas(64) EmPartialSums {
  double combinations = 0.0;  // sum of n_k * ln(total_k) over the block's combinations
  double lengths = 0.0;       // 0.0 minus v_t * L_t over the block's transcripts
};

/// Work arrays of the EM loop, allocated once per run and reused by every pass.
struct EmWorkspace {
  /// n_k / (row k of M . v) for the vector v whose log likelihood was taken last; 0.0 for an
  /// empty combination. The next step divides by these totals.
  std::vector<double> quotients;
  /// One slot per block (runBlocks(): one per thread unless set) of a region.
  std::vector<EmPartialSums> partial;
};

// The phases of runEm one parallel region each, for the tests that check them one at a time.

/// A workspace sized for `input` and for the run's current blocks (runBlocks()).
EmWorkspace makeEmWorkspace(const EstimationInput& input);

/// Initial value: mu[t] = (sum of n_k / c_k over the combinations k of t, ascending k) / L_t,
/// for every transcript. Resizes `mu` to nT. One parallel region over transcripts.
void emInitialValue(const EstimationInput& input, std::vector<double>& mu);

/// Log likelihood of `v`: sum of n_k * ln(row k of M . v) over the non-empty combinations, minus
/// sum of v_t * L_t. Each block is summed apart; the partial sums are added in block order,
/// combination terms first, so the value depends only on the input and the number of blocks
/// (runBlocks()), never on the threads that work them.
/// Leaves the quotients of `v` in `work`. One parallel region.
double emLogLikelihood(const EstimationInput& input, const std::vector<double>& v,
                       EmWorkspace& work);

/// One EM step from `mu`, whose quotients `work` must hold (left by emLogLikelihood(mu) or by
/// the step that made `mu`): next[t] = (s_t * mu[t]) / L_t with s_t the sum of the quotients of
/// the combinations of t in ascending order. Then takes the log likelihood of `next` as
/// emLogLikelihood does, leaving its quotients in `work`, and returns it. `next` must have nT
/// entries. One parallel region.
double emStep(const EstimationInput& input, const std::vector<double>& mu,
              std::vector<double>& next, EmWorkspace& work);

/// Runs the EM estimator from the zeroed `mu`: initial value, steps until the gain is at most 0.1
/// (or not a number) or 1000 steps have run. Leaves the estimate in `mu` and a copy in `mu_em`,
/// and writes the header line and the "EM iteration " lines to `out`, their numbers in fixed
/// notation with five decimals whatever the stream's format, which it leaves as it found it.
/// A parallel region for every few steps, on the CPUs a TeamSizer gives it; the calling thread
/// writes every line.
EmResult runEm(const EstimationInput& input, std::vector<double>& mu, std::vector<double>& mu_em,
               std::ostream& out);

}  // namespace talvo
