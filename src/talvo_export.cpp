// talvo-export: turns talvo's log-scale tables into the count and TPM tables that tximport,
// DESeq2 and pandas read.
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "common/version.hpp"
#include "export/export.hpp"
#include "export/intervals.hpp"
#include "export/salmon_layout.hpp"
#include "platform/main_errors.hpp"
#include "platform/signal_cleanup.hpp"

namespace {

// A macro rather than a constant because the compiler joins adjacent string literals only. The
// full usage below opens with this same text, so a change here reaches both the error output and
// the help.
#define TALVO_EXPORT_SHORT_USAGE                \
  "Usage: talvo-export HITS_FILE OUTPUT_BASE\n" \
  "       talvo-export --samples FILE [--replicates N] HITS_FILE OUTPUT_BASE\n"

constexpr std::string_view kShortUsage = TALVO_EXPORT_SHORT_USAGE;

// Built at run time, before main starts, because the two replicate numbers are turned into text
// and joined in. The help therefore follows the constants when they change.
const std::string kUsage =
    TALVO_EXPORT_SHORT_USAGE
    "\n"
    "Reads the hits file and the tables that talvo wrote for it under OUTPUT_BASE\n"
    "(OUTPUT_BASE.talvo, .amalgamated.talvo, .gene.talvo) and writes\n"
    "  OUTPUT_BASE.abundance.tsv  counts and TPM of the EM estimates (kallisto's layout)\n"
    "  OUTPUT_BASE.posterior.tsv  the same of the posterior means, with their mcse\n"
    "  OUTPUT_BASE.gene.tsv       counts and TPM per gene\n"
    "  OUTPUT_BASE.intervals.tsv  with --samples: mean, sd and 95 % interval of the counts\n"
    "\n"
    "  --samples FILE    also write OUTPUT_BASE.salmon/ (salmon's layout, for tximport and\n"
    "                    fishpond) with inferential replicates from FILE, the samples that\n"
    "                    `talvo --samples FILE` kept\n"
    "  --replicates N    the number of replicates, 1 to " +
    std::to_string(talvo::kMaxReplicates) + " (default " +
    std::to_string(talvo::kDefaultReplicates) +
    ")\n"
    "  --mapping-stats FILE  with --samples: the read counts of meta_info.json from FILE,\n"
    "                    the file that talvo-hits --stats wrote\n"
    "  --limits          print the largest --replicates and the most threads of talvo and\n"
    "                    talvo-hits, as JSON, and exit\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the name and version and exit\n";

/// The command line: the options, then the two arguments.
struct Arguments {
  std::string hitsPath;
  std::string outputBase;
  // Set by --samples alone. It decides whether main hands the request on, so the request's other
  // fields have no effect without it.
  bool salmon = false;
  talvo::SalmonRequest request;
  bool help = false;
  bool version = false;
  bool limits = false;
};

enum OptionId { kSamples, kReplicates, kMappingStats, kLimits, kHelp, kVersion };

// Each row holds the id, the long name, the one-letter name or 0 for none, and whether the option
// takes a value.
constexpr talvo::cli::KnownOption kOptions[] = {
    {kSamples, "samples", 0, true},
    {kReplicates, "replicates", 0, true},
    {kMappingStats, "mapping-stats", 0, true},
    {kLimits, "limits", 0, false},
    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

// Throws on a bad number instead of returning a failure, so the user sees this message and not the
// usage. The parser accepts leading zeros, hence the extra test on length: were the maximum 1000,
// "0007" would pass as 7 and "00007" would be refused.
int parseReplicates(const std::string& text) {
  const std::optional<int> value = talvo::cli::parseWholeNumber(text, 1, talvo::kMaxReplicates);
  // No more digits than the largest value has, however many of them are leading zeros.
  if (!value || text.size() > std::to_string(talvo::kMaxReplicates).size()) {
    throw talvo::InputError("Error: --replicates takes a whole number from 1 to " +
                            std::to_string(talvo::kMaxReplicates) + ", not '" + text + "'.\n");
  }
  return *value;
}

/// False for a command line that is not one of the usage's; `problem` then says what stopped
/// its parse, if anything did.
bool parseArguments(int argc, char** argv, Arguments& parsed, std::string& problem) {
  // Skips the program's name. The 2 lets the last two arguments be file names even when they begin
  // with a dash, such as "-a.hits".
  const talvo::cli::CommandLine line =
      talvo::cli::parseCommandLineEndingIn(std::span<char* const>(argv + 1, argc - 1), kOptions, 2);
  // Options may come in any order, so whether --samples accompanies these two is known only after
  // the loop.
  bool replicatesGiven = false, mappingStatsGiven = false;
  // An option given twice keeps its last value. A bad replicate number throws from inside this
  // loop, ahead of the checks for a parse problem or a request for help.
  for (const talvo::cli::GivenOption& given : line.options) {
    if (given.id == kSamples) {
      parsed.salmon = true;
      parsed.request.samplesPath = given.value;
    } else if (given.id == kReplicates) {
      replicatesGiven = true;
      parsed.request.replicates = parseReplicates(given.value);
    } else if (given.id == kMappingStats) {
      mappingStatsGiven = true;
      parsed.request.mappingStatsPath = given.value;
    } else {
      parsed.help = parsed.help || given.id == kHelp;
      parsed.version = parsed.version || given.id == kVersion;
      parsed.limits = parsed.limits || given.id == kLimits;
    }
  }
  // Stays empty when the parse succeeded and only the number of operands is wrong. The caller then
  // prints the usage without a reason.
  problem = talvo::cli::problemText(line);
  if (line.problem != talvo::cli::Problem::none) return false;
  // Comes before the operand count because these three need no files. The paths are then still
  // empty, so the caller has to answer these requests before it exports.
  if (parsed.help || parsed.version || parsed.limits) return true;
  if (line.operands.size() != 2) return false;
  if (replicatesGiven && !parsed.salmon)
    throw talvo::InputError("Error: --replicates needs --samples FILE.\n");
  if (mappingStatsGiven && !parsed.salmon)
    throw talvo::InputError("Error: --mapping-stats needs --samples FILE.\n");
  // "--mapping-stats=" gives an empty value. The flag tells that apart from the option being
  // absent, which is allowed.
  if (mappingStatsGiven && parsed.request.mappingStatsPath.empty())
    throw talvo::InputError("Error: --mapping-stats needs a file name.\n");
  parsed.hitsPath = line.operands[0];
  parsed.outputBase = line.operands[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  talvo::installTerminationHandlers();
  // Parsing happens inside the lambda too, so the input errors it throws are reported the same way
  // as those of the export. The lambda's return value is the exit status.
  return talvo::runReportingErrors([&] {
    Arguments args;
    std::string problem;
    if (!parseArguments(argc, argv, args, problem)) {
      std::cerr << talvo::cli::usageErrorText("talvo-export", problem, kShortUsage);
      return 1;
    }
    // Help and version take precedence over the limits, and help over version when both are given.
    if (args.limits && !args.help && !args.version) {
      // For the workflow's checks, which take these numbers from here rather than their own.
      std::cout << "{\"replicates\": " << talvo::kMaxReplicates
                << ", \"threads\": " << talvo::kMaxThreads << "}\n";
      return 0;
    }
    if (args.help || args.version) {
      std::cout << (args.help ? kUsage : talvo::programVersion("talvo-export") + '\n');
      return 0;
    }
    // A null request means that --samples was not given. The pointer refers to the local
    // arguments, which live until the lambda returns.
    const talvo::ExportTables tables =
        talvo::exportResults(args.hitsPath, args.outputBase, args.salmon ? &args.request : nullptr);
    // Reached only once the export has returned, so a run that throws prints no success line.
    std::cout << talvo::programVersion("talvo-export") << ": exported " << tables.transcripts.size()
              << " transcripts and " << tables.genes.size() << " genes:";
    for (const std::string& name : talvo::exportNames(args.outputBase)) std::cout << ' ' << name;
    if (args.salmon) {
      std::cout << ' ' << talvo::intervalsName(args.outputBase) << ' '
                << talvo::salmonFolderName(args.outputBase) << '/';
    }
    std::cout << '\n';
    return 0;
  });
}
