#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::convert {

/// Everything the command line of talvo-hits sets.
struct HitsOptions {
  std::string input = "-";      // SAM, BAM or CRAM file; "-" for standard input
  std::string output = "-";     // hits file; "-" for standard output
  std::string genesPath;        // gene map (GTF/GFF or two-column table); empty: no gene lines
  std::string transcriptsPath;  // transcript FASTA; empty: no identical-sequence groups
  std::string statsPath;        // JSON of the counts; empty: none
  std::optional<double> fragmentLength;  // mean fragment length for effective lengths
  std::optional<double> fragmentSd;      // its standard deviation: the fragment model
  bool keepUnaligned = false;
  bool nameOrder = false;                             // write the reads in read-name order
  std::uint64_t sortMemory = std::uint64_t{1} << 30;  // memory that holds them, in bytes
  int scoreDelta = 0;  // keep alignments whose score is within this of the read's best
  int minMapq = 0;
  int threads = 0;  // htslib thread pool size; 0 for none
  bool help = false;
  bool version = false;
};

/// Parses the command line (`argv[0]` is the program name). Throws InputError with a one-line
/// message ending in "\n" on a usage error.
HitsOptions parseHitsOptions(int argc, char** argv);

/// The text that --help prints.
std::string hitsUsage();

}  // namespace talvo::convert
