#pragma once

namespace talvo {

// The constants of a run that its samples file holds to (formats/samples_file.hpp): the sampler
// writes kKeptStates states, the summaries and the export read that many. They live beside the
// file's format so that a program that only reads the file needs nothing of the estimators.

/// Gibbs sweeps of a run, every how many one is kept, and the number of kept states.
inline constexpr int kGibbsIterations = 8192;
inline constexpr int kGibbsThinning = 8;
inline constexpr int kKeptStates = kGibbsIterations / kGibbsThinning;

/// Generator j of the sampler is seeded with kGibbsSeedBase + j.
inline constexpr unsigned long kGibbsSeedBase = 1234;

/// The Gamma prior of every mu: shape 1.2, rate 0.001. Its full conditional for transcript t
/// has shape (reads of t) + 1.2 and rate L_t + 0.001, L_t the scaled length: a kept state of
/// t is drawn from it.
inline constexpr double kPriorShape = 1.2;
inline constexpr double kPriorRate = 0.001;

}  // namespace talvo
