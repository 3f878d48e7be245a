// talvo-export: turns talvo's log-scale tables into the count and TPM tables that tximport,
// DESeq2 and pandas read.
#include <iostream>
#include <string_view>

#include "common/main_errors.hpp"
#include "common/signal_cleanup.hpp"
#include "common/version.hpp"
#include "export/export.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: talvo-export HITS_FILE OUTPUT_BASE\n"
    "\n"
    "Reads the hits file and the tables that talvo wrote for it under OUTPUT_BASE\n"
    "(OUTPUT_BASE.talvo, .amalgamated.talvo, .gene.talvo) and writes\n"
    "  OUTPUT_BASE.abundance.tsv  counts and TPM of the EM estimates (kallisto's layout)\n"
    "  OUTPUT_BASE.posterior.tsv  the same of the posterior means, with their mcse\n"
    "  OUTPUT_BASE.gene.tsv       counts and TPM per gene\n";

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
  if (argc != 3) {
    std::cerr << kUsage;
    return 1;
  }
  talvo::installTerminationHandlers();
  return talvo::runReportingErrors([&] {
    const talvo::ExportTables tables = talvo::exportResults(argv[1], argv[2]);
    std::cout << talvo::programVersion("talvo-export") << ": exported " << tables.transcripts.size()
              << " transcripts and " << tables.genes.size() << " genes:";
    for (const std::string& name : talvo::exportNames(argv[2])) std::cout << ' ' << name;
    std::cout << '\n';
    return 0;
  });
}
