// talvo: expression of transcripts, groups of identical transcripts and genes from reads that
// align to several transcripts. The entry point runs the phases once each, in a fixed order.

#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "common/version.hpp"
#include "estimation/gibbs.hpp"
#include "estimation/sample_trace.hpp"
#include "formats/samples_file.hpp"
#include "parallel/thread_team.hpp"
#include "platform/atomic_file.hpp"
#include "platform/cpu_budget.hpp"
#include "platform/main_errors.hpp"
#include "platform/output_rule.hpp"
#include "platform/progress_line.hpp"
#include "platform/signal_cleanup.hpp"
#include "run/run.hpp"
#include "run/run_record.hpp"
#include "summary/summaries.hpp"
#include "summary/tables.hpp"

namespace talvo {
namespace {

/// What the command line sets.
struct Options {
  std::string hitsPath;
  std::string outputBase;
  std::string samplesPath;  // empty: no samples file
  std::string runInfoPath;  // empty: no run record
  int threads = 0;          // 0: the OpenMP runtime's default
  int blocks = 0;           // 0: one block per thread
  bool quiet = false;
  bool samplesGiven = false;
  bool runInfoGiven = false;
};

/// Seconds on the steady clock since the object was made.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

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

/// The files a run writes and reads, for the output rule.
RunFiles runFiles(const Options& options) {
  RunFiles files;
  files.bases.push_back(options.outputBase);
  for (const std::string& name : tableNames(options.outputBase))
    files.outputs.push_back({name, kTableWhat});
  if (!options.samplesPath.empty())
    files.outputs.push_back({options.samplesPath, "the samples file"});
  if (!options.runInfoPath.empty())
    files.outputs.push_back({options.runInfoPath, "the run record"});
  files.inputs.push_back({options.hitsPath, "the hits file"});
  return files;
}

/// What the record knows once the input is read.
void recordInput(const Options& options, const EstimationInput& input, RunRecord& record) {
  record.threads = omp_get_max_threads();
  record.blocks = runBlocks();
  record.gibbsThreads = runBlocks();  // the sampler's generators, one per block
  record.priorDominated = priorDominatedTranscripts(input.scaledLengths);
  record.hitsFile = options.hitsPath;
  record.reads = input.totalReads;
  record.transcripts = input.nT();
  record.combinations = input.nC();
}

void printFileList(const Options& options) {
  std::cout << "Output files: " << std::endl;
  for (const std::string& name : tableNames(options.outputBase))
    std::cout << "              " << name << std::endl;
  for (const std::string* extra : {&options.samplesPath, &options.runInfoPath})
    if (!extra->empty()) std::cout << "              " << *extra << std::endl;
}

int run(const Options& options, std::vector<std::string> command) {
  const Stopwatch runTime;
  RunRecord record;
  record.command = std::move(command);
  record.startTime = utcTimestamp();
  installTerminationHandlers();
  if (options.threads > 0) omp_set_num_threads(options.threads);
  setRunBlocks(options.blocks);
  // The progress lines that --quiet drops go to a stream without a buffer, which writes nothing.
  std::ostream silent(nullptr);
  std::ostream& progress = options.quiet ? silent : std::cout;
  // The line on a terminal's standard error, --quiet or not; cleared before any error message.
  progress::enableOnTerminal();
  const progress::EndOnExit endProgress;
  std::unique_ptr<HitsFile> file = openHitsFile(options.hitsPath);
  checkRunFiles(runFiles(options));
  // Before any work, so that an unusable temporary folder is reported at once.
  SampleTrace trace = SampleTrace::create();
  // Opens the window over which the first teams learn which CPUs others keep busy (after the
  // checks of the run's files, which its open files must not meet). A file is read by this process
  // alone; from a pipe, a mapper writing into it would count as busy, so there the window opens
  // once the input has ended.
  if (std::error_code error; std::filesystem::is_regular_file(options.hitsPath, error))
    freeCpuBudget();
  // The records are parsed on the run's threads, which wait for the mapper in a pipe anyway.
  PreparedRun prepared = prepareRun(std::move(file), std::cout, progress,
                                    static_cast<unsigned>(omp_get_max_threads()));
  recordInput(options, prepared.input, record);
  record.seconds.read = runTime.seconds();
  freeCpuBudget();  // opens the window after a pipe; after a file, closes it if it is long enough

  std::cout << std::fixed << std::setprecision(5);  // the console's notation from here on
  const Stopwatch em;
  const EmEstimate estimate = estimateEm(prepared.input, progress);
  const std::vector<double>& mu_em = estimate.mu_em;
  record.seconds.em = em.seconds();
  record.emIterations = estimate.steps.steps;
  record.emLastRatio = estimate.steps.lastRatio;
  prepared.input.MT = CsrMatrix{};  // the sampler reads only M

  std::unique_ptr<AtomicFile> samples;
  Summaries summaries;
  {
    // The sampler frees its input; the trace goes once it is summarised.
    const Stopwatch gibbs;
    const SampleTrace sampled =
        sampleGibbs(std::move(prepared.input), mu_em, std::move(trace), progress);
    if (!options.samplesPath.empty())
      samples = keepSamples(options.samplesPath, sampled, prepared.index);
    record.seconds.gibbs = gibbs.seconds();
    const Stopwatch summary;
    summaries = summariseRun(sampled, mu_em, prepared.header, prepared.index, std::cout);
    record.seconds.summaries = summary.seconds();
  }
  std::unique_ptr<AtomicFile> runInfo;
  if (!options.runInfoPath.empty())
    runInfo = stageRunRecord(options.runInfoPath, record, summaries, runTime);
  // The samples file and the run record are committed with the tables, as one set.
  std::vector<AtomicFile*> kept;
  for (AtomicFile* extra : {samples.get(), runInfo.get()})
    if (extra != nullptr) kept.push_back(extra);
  writeTables(options.outputBase, prepared.index.ids(), prepared.header.groups,
              prepared.header.genes, summaries, kept);
  std::cout << "done." << std::endl;
  printFileList(options);
  return 0;
}

enum OptionId { kSamples, kRunInfo, kThreads, kBlocks, kQuiet, kHelp, kVersion };

constexpr cli::KnownOption kOptions[] = {
    {kSamples, "samples", 0, true},   {kRunInfo, "run-info", 0, true},
    {kThreads, "threads", 'p', true}, {kBlocks, "blocks", 0, true},
    {kQuiet, "quiet", 'q', false},    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

/// A whole number from 1 to kMaxThreads for `what` (--threads, --blocks, OMP_NUM_THREADS).
int threadCount(const char* what, const std::string& text) {
  const int value = cli::parseWholeNumber(text, 1, kMaxThreads).value_or(-1);
  if (value < 0)
    throw InputError("Error: " + std::string(what) + " takes a whole number from 1 to " +
                     std::to_string(kMaxThreads) + ", not '" + text + "'.\n");
  return value;
}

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
      options.threads = threadCount("--threads", given.value);
      break;
    case kBlocks:
      options.blocks = threadCount("--blocks", given.value);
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
  // The runtime takes any number from the environment; a run takes what -p takes.
  const int defaultThreads = omp_get_max_threads();
  if (options.threads == 0 && defaultThreads > kMaxThreads) {
    const char* given = std::getenv("OMP_NUM_THREADS");
    threadCount("OMP_NUM_THREADS", given != nullptr ? given : std::to_string(defaultThreads));
  }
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
    "  --blocks N         split the work into N blocks, 1 to 1024, seeded as N threads are:\n"
    "                     the same tables on any number of threads (default: one block per\n"
    "                     thread)\n"
    "  -q, --quiet        no progress lines for the reads, EM and Gibbs iterations\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the name and version and exit\n";

constexpr const char* kUsageLine = "Usage: talvo hits_file output_base\n";

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  // The last two arguments are hits_file and output_base whatever they look like, as they
  // always were; `talvo --threads 4` asks for the usage.
  const talvo::cli::CommandLine line = talvo::cli::parseCommandLineEndingIn(
      std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), talvo::kOptions, 2);
  if (!talvo::isValid(line)) {
    // A wrong number of arguments gets the usage line alone, as it always did.
    const std::string problem = talvo::cli::problemText(line);
    std::cerr << (problem.empty()
                      ? std::string(talvo::kUsageLine)
                      : talvo::cli::usageErrorText("talvo", problem, talvo::kUsageLine));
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
