// talvo-export: turns talvo's log-scale tables into the count and TPM tables that tximport,
// DESeq2 and pandas read.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"
#include "export/export.hpp"
#include "export/salmon_layout.hpp"
#include "platform/main_errors.hpp"
#include "platform/signal_cleanup.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: talvo-export HITS_FILE OUTPUT_BASE\n"
    "       talvo-export --samples FILE [--replicates N] HITS_FILE OUTPUT_BASE\n"
    "\n"
    "Reads the hits file and the tables that talvo wrote for it under OUTPUT_BASE\n"
    "(OUTPUT_BASE.talvo, .amalgamated.talvo, .gene.talvo) and writes\n"
    "  OUTPUT_BASE.abundance.tsv  counts and TPM of the EM estimates (kallisto's layout)\n"
    "  OUTPUT_BASE.posterior.tsv  the same of the posterior means, with their mcse\n"
    "  OUTPUT_BASE.gene.tsv       counts and TPM per gene\n"
    "\n"
    "  --samples FILE    also write OUTPUT_BASE.salmon/ (salmon's layout, for tximport and\n"
    "                    fishpond) with inferential replicates from FILE, the samples that\n"
    "                    `talvo --samples FILE` kept\n"
    "  --replicates N    the number of replicates, 1 to 1024 (default 100)\n";

/// The command line: the options, then the two arguments.
struct Arguments {
  std::string hitsPath;
  std::string outputBase;
  bool salmon = false;
  talvo::SalmonRequest request;
};

int parseReplicates(const std::string& text) {
  int value = 0;
  bool valid = !text.empty() && text.size() <= 4;
  for (const char c : text) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) value = value * 10 + (c - '0');
  }
  if (!valid || value < 1 || value > talvo::kMaxReplicates) {
    throw talvo::InputError("Error: --replicates takes a whole number from 1 to " +
                            std::to_string(talvo::kMaxReplicates) + ", not '" + text + "'.\n");
  }
  return value;
}

/// False for a command line that is not one of the usage's.
bool parseArguments(const std::vector<std::string>& args, Arguments& parsed) {
  std::size_t i = 0;
  bool replicatesGiven = false;
  for (; i + 2 < args.size(); i += 2) {
    if (args[i] == "--samples") {
      parsed.salmon = true;
      parsed.request.samplesPath = args[i + 1];
    } else if (args[i] == "--replicates") {
      replicatesGiven = true;
      parsed.request.replicates = parseReplicates(args[i + 1]);
    } else {
      return false;
    }
  }
  if (args.size() - i != 2) return false;
  if (replicatesGiven && !parsed.salmon)
    throw talvo::InputError("Error: --replicates needs --samples FILE.\n");
  parsed.hitsPath = args[i];
  parsed.outputBase = args[i + 1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << talvo::programVersion("talvo-export") << '\n';
    return 0;
  }
  talvo::installTerminationHandlers();
  return talvo::runReportingErrors([&] {
    Arguments args;
    if (!parseArguments(std::vector<std::string>(argv + 1, argv + argc), args)) {
      std::cerr << kUsage;
      return 1;
    }
    const talvo::ExportTables tables =
        talvo::exportResults(args.hitsPath, args.outputBase, args.salmon ? &args.request : nullptr);
    std::cout << talvo::programVersion("talvo-export") << ": exported " << tables.transcripts.size()
              << " transcripts and " << tables.genes.size() << " genes:";
    for (const std::string& name : talvo::exportNames(args.outputBase)) std::cout << ' ' << name;
    if (args.salmon) std::cout << ' ' << talvo::salmonFolderName(args.outputBase) << '/';
    std::cout << '\n';
    return 0;
  });
}
