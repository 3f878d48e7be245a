// talvo: expression of transcripts, groups of identical transcripts and genes from reads that
// align to several transcripts. The entry point runs the phases once each, in a fixed order.

#include <omp.h>

#include <bit>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/main_errors.hpp"
#include "common/samples_file.hpp"
#include "common/signal_cleanup.hpp"
#include "common/version.hpp"
#include "estimation/em.hpp"
#include "estimation/estimation_input.hpp"
#include "estimation/gibbs.hpp"
#include "estimation/sample_trace.hpp"
#include "input/combinations.hpp"
#include "input/hits_reader.hpp"
#include "input/member_numbers.hpp"
#include "report/run_record.hpp"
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

/// What the command line sets.
struct Options {
  std::string hitsPath;
  std::string outputBase;
  std::string samplesPath;  // empty: no samples file
  std::string runInfoPath;  // empty: no run record
  int threads = 0;          // 0: the OpenMP runtime's default
  bool quiet = false;
  bool samplesGiven = false;
  bool runInfoGiven = false;
};

/// Seconds on the steady clock since a fixed start.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

HitsData readHits(std::unique_ptr<HitsFile> file, std::ostream& progress) {
  HitsData data;
  const std::string firstReadLine = readHitsHeader(*file, data.header);
  CombinationCounter counter(progress);
  countHitRecords(*file, firstReadLine, data.index, counter);
  file.reset();
  progress << std::endl;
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
                             const Options& options, std::unique_ptr<AtomicFile>& samples,
                             RunRecord& record, std::ostream& progress) {
  Stopwatch gibbs;
  runGibbs(input, mu, trace, progress);
  trace.finish();
  input = EstimationInput{};
  if (!options.samplesPath.empty()) samples = keepSamples(options.samplesPath, trace, data.index);
  record.seconds.gibbs = gibbs.seconds();

  std::cout << "Amalgamating transcripts and calculating Monte Carlo standard errors..."
            << std::flush;
  Stopwatch summaries;
  Summaries result = summarise(trace, mu_em, memberNumbers(data.header.groups, data.index),
                               memberNumbers(data.header.genes, data.index));
  record.seconds.summaries = summaries.seconds();
  return result;
}

/// The run record, complete under a temporary name beside its final one.
std::unique_ptr<AtomicFile> stageRunRecord(const std::string& path, RunRecord& record,
                                           const Summaries& summaries, const Stopwatch& run) {
  record.ess = essSummary(summaries.transcriptTau);
  record.peakMemoryMib = peakMemoryMib();
  record.seconds.total = run.seconds();
  auto file = std::make_unique<AtomicFile>(path, std::string("the run record"));
  file->append(runRecordJson(record));
  return file;
}

void printFileList(const Options& options) {
  std::cout << "Output files: " << std::endl;
  for (const std::string& name : tableNames(options.outputBase))
    std::cout << "              " << name << std::endl;
  if (!options.samplesPath.empty())
    std::cout << "              " << options.samplesPath << std::endl;
  if (!options.runInfoPath.empty())
    std::cout << "              " << options.runInfoPath << std::endl;
}

int run(const Options& options, std::vector<std::string> command) {
  const Stopwatch runTime;
  RunRecord record;
  record.command = std::move(command);
  record.startTime = utcTimestamp();
  installTerminationHandlers();
  if (options.threads > 0) omp_set_num_threads(options.threads);
  // Progress lines that --quiet drops go to a stream without a buffer, which writes nothing.
  std::ostream silent(nullptr);
  std::ostream& progress = options.quiet ? silent : std::cout;
  std::unique_ptr<HitsFile> file = openHitsFile(options.hitsPath);
  checkOutputFolder(options.outputBase);
  if (!options.samplesPath.empty()) checkSamplesPath(options.samplesPath);
  if (!options.runInfoPath.empty()) checkCanCreate(options.runInfoPath, "the run record");
  // Before any work, so that an unusable temporary folder is reported at once.
  SampleTrace trace = SampleTrace::create();
  HitsData data = readHits(std::move(file), progress);
  EstimationInput input = prepareEstimation(data);
  record.seconds.read = runTime.seconds();

  std::vector<double> mu(static_cast<std::size_t>(input.nT()), 0.0);
  std::vector<double> mu_em;
  std::cout << std::fixed << std::setprecision(5);  // the console's notation from here on
  record.threads = omp_get_max_threads();
  record.gibbsThreads = omp_get_max_threads();
  record.hitsFile = options.hitsPath;
  record.reads = input.totalReads;
  record.transcripts = input.nT();
  record.combinations = input.nC();
  const Stopwatch em;
  const EmResult emResult = runEm(input, mu, mu_em, progress);
  record.seconds.em = em.seconds();
  record.emIterations = emResult.steps;
  record.emLastRatio = emResult.lastRatio;
  input.MT = CsrMatrix{};  // the sampler reads only M

  std::unique_ptr<AtomicFile> samples;
  const Summaries summaries = sampleAndSummarise(std::move(input), std::move(trace), mu, mu_em,
                                                 data, options, samples, record, progress);
  std::unique_ptr<AtomicFile> runInfo;
  if (!options.runInfoPath.empty())
    runInfo = stageRunRecord(options.runInfoPath, record, summaries, runTime);
  // The samples file and the run record are committed with the tables, as one set.
  std::vector<AtomicFile*> kept;
  for (AtomicFile* extra : {samples.get(), runInfo.get()})
    if (extra != nullptr) kept.push_back(extra);
  writeTables(options.outputBase, data.index.ids(), data.header.groups, data.header.genes,
              summaries, kept);
  std::cout << "done." << std::endl;
  printFileList(options);
  return 0;
}

enum OptionId { kSamples, kRunInfo, kThreads, kQuiet, kHelp, kVersion };

constexpr cli::OptionSpec kOptions[] = {
    {kSamples, "samples", 0, true},   {kRunInfo, "run-info", 0, true},
    {kThreads, "threads", 'p', true}, {kQuiet, "quiet", 'q', false},
    {kHelp, "help", 'h', false},      {kVersion, "version", 0, false},
};

constexpr int kMaxThreads = 1024;

void applyOption(const cli::GivenOption& given, Options& options) {
  switch (given.id) {
    case kSamples:
      options.samplesGiven = true;
      options.samplesPath = given.value;
      break;
    case kRunInfo:
      options.runInfoGiven = true;
      options.runInfoPath = given.value;
      break;
    case kThreads:
      options.threads = cli::parseWholeNumber(given.value, 1, kMaxThreads).value_or(-1);
      if (options.threads < 0)
        throw InputError("Error: --threads takes a whole number from 1 to " +
                         std::to_string(kMaxThreads) + ", not '" + given.value + "'.\n");
      break;
    case kQuiet:
      options.quiet = true;
      break;
  }
}

bool asks(const cli::CommandLine& line, int id) {
  for (const cli::GivenOption& given : line.options)
    if (given.id == id) return true;
  return false;
}

/// False for a command line that is none of the usage's.
bool isValid(const cli::CommandLine& line) {
  if (line.problem != cli::Problem::none) return false;
  return asks(line, kHelp) || asks(line, kVersion) || line.operands.size() == 2;
}

/// The options of a valid command line that asks for a run; throws InputError for a value that
/// cannot be used.
Options runOptions(const cli::CommandLine& line) {
  Options options;
  for (const cli::GivenOption& given : line.options) applyOption(given, options);
  if (options.samplesGiven && options.samplesPath.empty())
    throw InputError("Error: --samples needs a file name.\n");
  if (options.runInfoGiven && options.runInfoPath.empty())
    throw InputError("Error: --run-info needs a file name.\n");
  options.hitsPath = line.operands[0];
  options.outputBase = line.operands[1];
  return options;
}

constexpr const char* kUsage =
    "Usage: talvo [options] hits_file output_base\n"
    "\n"
    "Estimates the expression of the transcripts, of the groups of identical transcripts and of\n"
    "the genes of hits_file by EM and a Gibbs sampler, and writes the tables\n"
    "output_base.talvo, output_base.amalgamated.talvo and output_base.gene.talvo.\n"
    "\n"
    "Options:\n"
    "  --samples FILE     also keep the sampler's states in FILE (for talvo-export)\n"
    "  --run-info FILE    also write a JSON record of the run to FILE\n"
    "  -p, --threads N    run on N threads, 1 to 1024 (default: OMP_NUM_THREADS, else every\n"
    "                     processor)\n"
    "  -q, --quiet        no progress lines for the reads, EM and Gibbs iterations\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the name and version and exit\n";

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  const talvo::cli::CommandLine line = talvo::cli::parseCommandLine(
      std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), talvo::kOptions);
  if (!talvo::isValid(line)) {
    std::cerr << "Usage: talvo hits_file output_base\n";
    return 1;
  }
  if (talvo::asks(line, talvo::kHelp)) {
    std::cout << talvo::kUsage;
    return 0;
  }
  if (talvo::asks(line, talvo::kVersion)) {
    std::cout << talvo::programVersion("talvo") << '\n';
    return 0;
  }
  return talvo::runReportingErrors([&] {
    return talvo::run(talvo::runOptions(line), std::vector<std::string>(argv, argv + argc));
  });
}
