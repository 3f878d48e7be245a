/*
 * Carries a run from its hits file to its summaries in phases that share no state: each gets what
 * it needs as arguments and hands back its result. prepareRun builds the input, estimateEm derives
 * mu_em from it, sampleGibbs uses the input up and returns a finished trace, and keepSamples and
 * summariseRun read that trace. A caller that moves its input into sampleGibbs has to call
 * estimateEm before.
 */
#include "run/run.hpp"

#include <bit>
#include <ctime>
#include <ostream>
#include <span>

#include "estimation/em.hpp"
#include "estimation/gibbs.hpp"
#include "formats/samples_file.hpp"
#include "input/member_numbers.hpp"

namespace talvo {

HeaderRead readHeader(HitsFile& file) {
  HeaderRead read;
  read.firstReadLine = readHitsHeader(file, read.header);
  return read;
}

RecordsRead readRecords(std::unique_ptr<HitsFile> file, std::string_view firstReadLine,
                        std::ostream& progress) {
  RecordsRead read;
  CombinationCounter counter(progress);
  countHitRecords(*file, firstReadLine, read.index, counter);
  // Read before finishReading, after which the counter's index no longer holds this memory.
  read.combinationIndexBytes = counter.indexBytes();
  file.reset();  // the read buffer goes before the combinations are trimmed
  read.combinations = counter.finishReading(read.index.size());
  return read;
}

CsrMatrix transposeAnnounced(const CsrMatrix& M, std::ostream& console) {
  // Flushed so that the line is visible while the transposition runs, not only once it is done.
  console << "Transposing M (this may take a while)..." << std::flush;
  const std::time_t start = std::time(nullptr);
  CsrMatrix MT = transpose(M);
  const std::time_t end = std::time(nullptr);
  console << "done (" << std::difftime(end, start) << " seconds).\n";
  return MT;
}

EstimationInput estimationInput(ReadCombinations combinations, CsrMatrix MT,
                                const TranscriptCatalogue& catalogue,
                                const TranscriptIndex& index) {
  EstimationInput input;
  input.MT = std::move(MT);
  input.M = std::move(combinations.M);
  input.counts = std::move(combinations.counts);
  input.totalReads = combinations.totalReads;
  // Sizes are computed from input.M, so M has to be in place first; in the same way totalReads is
  // set before scaledLengths uses it.
  input.sizes = combinationSizes(input.M);
  input.scaledLengths = scaledLengths(catalogue, index, input.totalReads);
  return input;
}

PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console) {
  return prepareRun(std::move(file), console, console);
}

PreparedRun prepareRun(std::unique_ptr<HitsFile> file, std::ostream& console,
                       std::ostream& progress) {
  PreparedRun run;
  HeaderRead header = readHeader(*file);
  run.header = std::move(header.header);
  RecordsRead records = readRecords(std::move(file), header.firstReadLine, progress);
  progress << std::endl;
  run.index = std::move(records.index);
  CsrMatrix MT = transposeAnnounced(records.combinations.M, console);
  // run.index is read here, so it must already have been moved out of records. MT was made earlier
  // because this call takes M away.
  run.input = estimationInput(std::move(records.combinations), std::move(MT), run.header.catalogue,
                              run.index);
  return run;
}

std::vector<double> estimateEm(const EstimationInput& input, std::ostream& console,
                               EmResult* result) {
  // The start holds one zero for each of the input.nT() transcripts. The estimate comes back in
  // the separate mu_em, and a null result simply drops the step count and gain.
  std::vector<double> mu(static_cast<std::size_t>(input.nT()), 0.0);
  std::vector<double> mu_em;
  const EmResult em = runEm(input, mu, mu_em, console);
  if (result != nullptr) *result = em;
  return mu_em;
}

SampleTrace sampleGibbs(EstimationInput input, std::vector<double> start, SampleTrace trace,
                        std::ostream& console) {
  runGibbs(input, start, trace, console);
  trace.finish();
  // A by-value parameter can live until the caller's whole expression ends, so the matrices are
  // released here by assigning an empty input. Nothing below may use them.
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
    // On other byte orders the states go out through writeStates, which asks for state s and has
    // the lambda fill the span from the trace.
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
  // The groups and genes are turned into transcript numbers, so index must be the numbering that
  // the trace's input was built with.
  return summarise(trace, mu_em, memberNumbers(header.groups, index),
                   memberNumbers(header.genes, index));
}

}  // namespace talvo
