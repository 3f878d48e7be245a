// talvo: expression of transcripts, groups of identical transcripts and genes from reads that
// align to several transcripts. The entry point runs the phases once each, in a fixed order.

#include <bit>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/main_errors.hpp"
#include "common/output_rule.hpp"
#include "common/samples_file.hpp"
#include "common/signal_cleanup.hpp"
#include "estimation/em.hpp"
#include "estimation/estimation_input.hpp"
#include "estimation/gibbs.hpp"
#include "estimation/sample_trace.hpp"
#include "input/combinations.hpp"
#include "input/hits_reader.hpp"
#include "input/member_numbers.hpp"
#include "summary/summaries.hpp"
#include "summary/tables.hpp"

namespace talvo {
namespace {

/// The hits file's header tables and the transcript numbering of its records.
struct HitsData {
  HitsHeader header;
  TranscriptIndex index;
  ReadCombinations combinations;
};

HitsData readHits(std::unique_ptr<HitsFile> file) {
  HitsData data;
  const std::string firstReadLine = readHitsHeader(*file, data.header);
  CombinationCounter counter(std::cout);
  countHitRecords(*file, firstReadLine, data.index, counter);
  file.reset();
  std::cout << std::endl;
  data.combinations = counter.finishReading(data.index.size());
  return data;
}

/// Builds MT under the announcement and its timing line, then the estimators' other inputs.
EstimationInput prepareEstimation(HitsData& data) {
  EstimationInput input;
  std::cout << "Transposing M (this may take a while)..." << std::flush;
  const std::time_t start = std::time(nullptr);
  input.MT = transpose(data.combinations.M);
  const std::time_t end = std::time(nullptr);
  std::cout << "done (" << std::difftime(end, start) << " seconds).\n";

  input.M = std::move(data.combinations.M);
  input.counts = std::move(data.combinations.counts);
  input.totalReads = data.combinations.totalReads;
  input.sizes = combinationSizes(input.M);
  input.scaledLengths = scaledLengths(data.header.catalogue, data.index, input.totalReads);
  return input;
}

/// The kept states copied from the trace, complete under a temporary name beside `path`.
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

/// Samples into `trace`, frees the estimators' input, keeps the states in `samples` when
/// `samplesPath` names a file, then summarises; the trace goes at the end.
Summaries sampleAndSummarise(EstimationInput input, SampleTrace trace, std::vector<double>& mu,
                             const std::vector<double>& mu_em, const HitsData& data,
                             const std::string& samplesPath, std::unique_ptr<AtomicFile>& samples) {
  runGibbs(input, mu, trace, std::cout);
  trace.finish();
  input = EstimationInput{};
  if (!samplesPath.empty()) samples = keepSamples(samplesPath, trace, data.index);

  std::cout << "Amalgamating transcripts and calculating Monte Carlo standard errors..."
            << std::flush;
  return summarise(trace, mu_em, memberNumbers(data.header.groups, data.index),
                   memberNumbers(data.header.genes, data.index));
}

/// The files a run writes and reads, for the output rule.
RunFiles runFiles(const std::string& hitsPath, const std::string& outputBase,
                  const std::string& samplesPath) {
  RunFiles files;
  for (const std::string& name : tableNames(outputBase))
    files.outputs.push_back({name, kTableWhat});
  if (!samplesPath.empty()) files.outputs.push_back({samplesPath, "the samples file"});
  files.inputs.push_back({hitsPath, "the hits file"});
  return files;
}

void printFileList(const std::string& outputBase, const std::string& samplesPath) {
  std::cout << "Output files: " << std::endl;
  for (const std::string& name : tableNames(outputBase))
    std::cout << "              " << name << std::endl;
  if (!samplesPath.empty()) std::cout << "              " << samplesPath << std::endl;
}

int run(const std::string& hitsPath, const std::string& outputBase,
        const std::string& samplesPath) {
  installTerminationHandlers();
  std::unique_ptr<HitsFile> file = openHitsFile(hitsPath);
  checkOutputBase(outputBase);
  checkOutputFolder(outputBase);
  if (!samplesPath.empty()) checkSamplesPath(samplesPath);
  checkRunFiles(runFiles(hitsPath, outputBase, samplesPath));
  // Before any work, so that an unusable temporary folder is reported at once.
  SampleTrace trace = SampleTrace::create();
  HitsData data = readHits(std::move(file));
  EstimationInput input = prepareEstimation(data);

  std::vector<double> mu(static_cast<std::size_t>(input.nT()), 0.0);
  std::vector<double> mu_em;
  std::cout << std::fixed << std::setprecision(5);  // the console's notation from here on
  runEm(input, mu, mu_em, std::cout);
  input.MT = CsrMatrix{};  // the sampler reads only M

  std::unique_ptr<AtomicFile> samples;
  const Summaries summaries =
      sampleAndSummarise(std::move(input), std::move(trace), mu, mu_em, data, samplesPath, samples);
  // The samples file is committed with the tables, as one set.
  AtomicFile* const kept[] = {samples.get()};
  writeTables(outputBase, data.index.ids(), data.header.groups, data.header.genes, summaries,
              samples ? std::span<AtomicFile* const>(kept) : std::span<AtomicFile* const>());
  std::cout << "done." << std::endl;
  printFileList(outputBase, samplesPath);
  return 0;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  // `--samples FILE` before the two arguments also keeps the sampler's states in FILE.
  const bool keepSamples = argc == 5 && std::string(argv[1]) == "--samples";
  if (argc != 3 && !keepSamples) {
    std::cerr << "Usage: talvo hits_file output_base\n";
    return 1;
  }
  return talvo::runReportingErrors([&] {
    if (keepSamples && *argv[2] == '\0')
      throw talvo::InputError("Error: --samples needs a file name.\n");
    if (keepSamples) return talvo::run(argv[3], argv[4], argv[2]);
    return talvo::run(argv[1], argv[2], "");
  });
}
