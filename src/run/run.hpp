#pragma once

// The phases of a run after its input phase (run/prepare.hpp), each a call that takes what it
// reads and returns what it makes. src/talvo.cpp calls them in order; the benches and the fuzz
// target call the same ones.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "estimation/em.hpp"
#include "estimation/estimation_input.hpp"
#include "estimation/sample_trace.hpp"
#include "input/hits_header.hpp"
#include "input/transcript_index.hpp"
#include "platform/atomic_file.hpp"
#include "run/prepare.hpp"
#include "summary/summaries.hpp"

namespace talvo {

/// The EM estimate and how its loop ended.
struct EmEstimate {
  std::vector<double> mu_em;
  EmResult steps;
};

/// The EM estimate (runEm from a zero start, its lines on `console`).
EmEstimate estimateEm(const EstimationInput& input, std::ostream& console);

/// Runs the sampler from `start` into `trace` (runGibbs, its lines on `console`) and finishes
/// the trace. The input is freed before the trace is returned.
SampleTrace sampleGibbs(EstimationInput input, std::vector<double> start, SampleTrace trace,
                        std::ostream& console);

/// The kept states copied from the finished trace into the samples file `path`, complete under
/// a temporary name beside it and not yet committed.
std::unique_ptr<AtomicFile> keepSamples(const std::string& path, const SampleTrace& trace,
                                        const TranscriptIndex& index);

/// The summaries of the finished trace, for the header's groups and genes, under the line
/// "Amalgamating transcripts and calculating Monte Carlo standard errors..." on `console`.
Summaries summariseRun(const SampleTrace& trace, const std::vector<double>& mu_em,
                       const HitsHeader& header, const TranscriptIndex& index,
                       std::ostream& console);

}  // namespace talvo
