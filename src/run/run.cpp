#include "run/run.hpp"

#include <bit>
#include <ostream>
#include <span>

#include "estimation/em.hpp"
#include "estimation/gibbs.hpp"
#include "formats/samples_file.hpp"
#include "input/member_numbers.hpp"

namespace talvo {

EmEstimate estimateEm(const EstimationInput& input, std::ostream& console) {
  std::vector<double> mu(static_cast<std::size_t>(input.nT()), 0.0);
  EmEstimate estimate;
  estimate.steps = runEm(input, mu, estimate.mu_em, console);
  return estimate;
}

SampleTrace sampleGibbs(EstimationInput input, std::vector<double> start, SampleTrace trace,
                        std::ostream& console) {
  runGibbs(input, start, trace, console);
  trace.finish();
  input = EstimationInput{};
  return trace;
}

std::unique_ptr<AtomicFile> keepSamples(const std::string& path, const SampleTrace& trace,
                                        const TranscriptIndex& index) {
  auto file = std::make_unique<AtomicFile>(path, std::string("the samples file"));
  const SamplesHeader header{trace.transcriptCount(), trace.stateCount(),
                             transcriptIdChecksum(index.ids())};
  writeSamples(*file, header, [&](int fd) {
    // The trace holds native doubles: its bytes are the file's on little-endian machines.
    if constexpr (std::endian::native == std::endian::little) return trace.copyStatesTo(fd);
    return writeStates(
        fd, header, [&trace](std::size_t s, std::span<double> out) { trace.readState(s, 0, out); });
  });
  return file;
}

Summaries summariseRun(const SampleTrace& trace, const std::vector<double>& mu_em,
                       const HitsHeader& header, const TranscriptIndex& index,
                       std::ostream& console) {
  console << "Amalgamating transcripts and calculating Monte Carlo standard errors..."
          << std::flush;
  return summarise(trace, mu_em, memberNumbers(header.groups, index),
                   memberNumbers(header.genes, index));
}

}  // namespace talvo
