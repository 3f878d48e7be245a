#pragma once

namespace talvo {

/// Gibbs sweeps of a run, every how many one is kept, and the number of kept states: the
/// sampler, the summaries, the samples file and the export all count with these.
inline constexpr int kGibbsIterations = 8192;
inline constexpr int kGibbsThinning = 8;
inline constexpr int kKeptStates = kGibbsIterations / kGibbsThinning;

/// Generator j of the sampler is seeded with kGibbsSeedBase + j.
inline constexpr unsigned long kGibbsSeedBase = 1234;

}  // namespace talvo
