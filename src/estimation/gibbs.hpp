#pragma once

#include <iosfwd>
#include <vector>

#include "estimation/sample_trace.hpp"
#include "input/combinations.hpp"

namespace talvo {

/// Number of Gibbs iterations, and every how many one is kept.
inline constexpr int kGibbsIterations = 8192;
inline constexpr int kGibbsThinning = 8;
inline constexpr int kKeptSamples = kGibbsIterations / kGibbsThinning;

/// Runs the Gibbs sampler from the EM estimate in `mu`: 8192 sweeps with one MT19937 generator per
/// possible thread (generator j seeded with 1234 + j), appending the state after every eighth
/// sweep to `trace` and writing the "Gibbs iteration " lines to `out`. Leaves the last state in
/// `mu`. Does not close the trace.
void runGibbs(const EstimationInput& input, std::vector<double>& mu, SampleTrace& trace,
              std::ostream& out);

}  // namespace talvo
