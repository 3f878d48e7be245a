// talvo: expression of transcripts, groups of identical transcripts and genes from reads that
// align to several transcripts. The entry point runs the phases once each, in a fixed order.

#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "common/main_errors.hpp"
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

/// Samples into `trace`, frees the estimators' input, then summarises; the trace goes at the end.
Summaries sampleAndSummarise(EstimationInput input, SampleTrace trace, std::vector<double>& mu,
                             const std::vector<double>& mu_em, const HitsData& data) {
  runGibbs(input, mu, trace, std::cout);
  trace.finish();
  input = EstimationInput{};

  std::cout << "Amalgamating transcripts and calculating Monte Carlo standard errors..."
            << std::flush;
  return summarise(trace, mu_em, memberNumbers(data.header.groups, data.index),
                   memberNumbers(data.header.genes, data.index));
}

void printFileList(const std::string& outputBase) {
  std::cout << "Output files: " << std::endl;
  for (const std::string& name : tableNames(outputBase))
    std::cout << "              " << name << std::endl;
}

int run(const std::string& hitsPath, const std::string& outputBase) {
  installTerminationHandlers();
  std::unique_ptr<HitsFile> file = openHitsFile(hitsPath);
  checkOutputFolder(outputBase);
  // Before any work, so that an unusable temporary folder is reported at once.
  SampleTrace trace = SampleTrace::create();
  HitsData data = readHits(std::move(file));
  EstimationInput input = prepareEstimation(data);

  std::vector<double> mu(static_cast<std::size_t>(input.nT()), 0.0);
  std::vector<double> mu_em;
  std::cout << std::fixed << std::setprecision(5);  // the console's notation from here on
  runEm(input, mu, mu_em, std::cout);
  input.MT = CsrMatrix{};  // the sampler reads only M

  const Summaries summaries =
      sampleAndSummarise(std::move(input), std::move(trace), mu, mu_em, data);
  writeTables(outputBase, data.index.ids(), data.header.groups, data.header.genes, summaries);
  std::cout << "done." << std::endl;
  printFileList(outputBase);
  return 0;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: talvo hits_file output_base\n";
    return 1;
  }
  return talvo::runReportingErrors([&] { return talvo::run(argv[1], argv[2]); });
}
