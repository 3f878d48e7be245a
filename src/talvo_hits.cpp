// talvo-hits: turns the alignments of reads to a transcriptome into a hits file for talvo.
#include <htslib/hts_log.h>

#include <iostream>

#include "common/version.hpp"
#include "convert/convert.hpp"
#include "convert/options.hpp"
#include "platform/atomic_file.hpp"
#include "platform/main_errors.hpp"
#include "platform/signal_cleanup.hpp"

int main(int argc, char** argv) {
  // Every problem is reported once, by talvo-hits itself.
  hts_set_log_level(HTS_LOG_OFF);
  talvo::installTerminationHandlers();
  return talvo::runReportingErrors([&] {
    const talvo::convert::HitsOptions options = talvo::convert::parseHitsOptions(argc, argv);
    if (options.help) {
      std::cout << talvo::convert::hitsUsage();
      return 0;
    }
    if (options.version) {
      std::cout << talvo::programVersion("talvo-hits") << '\n';
      return 0;
    }
    if (!options.statsPath.empty()) talvo::checkCanCreate(options.statsPath, "the stats file");
    const auto summary = talvo::convert::convertAlignments(options);
    std::cerr << talvo::convert::summaryLine(summary, options.keepUnaligned);
    return 0;
  });
}
