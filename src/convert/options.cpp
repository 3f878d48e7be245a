#include "convert/options.hpp"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"

namespace talvo::convert {
namespace {

enum LongOnly {
  kGenes = 1000,
  kTranscripts,
  kFragmentLength,
  kKeepUnaligned,
  kScoreDelta,
  kMinMapq,
  kVersion,
};

[[noreturn]] void usageError(const std::string& problem) {
  throw InputError("talvo-hits: " + problem + " (see talvo-hits --help)\n");
}

int parseInt(const char* option, std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    usageError(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + std::string(text) + "'");
  return value;
}

double parseMean(const char* option, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0)
    usageError(std::string(option) + " needs a number of at least 0, not '" + text + "'");
  return value;
}

}  // namespace

HitsOptions parseHitsOptions(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"threads", required_argument, nullptr, '@'},
      {"genes", required_argument, nullptr, kGenes},
      {"transcripts", required_argument, nullptr, kTranscripts},
      {"fragment-length", required_argument, nullptr, kFragmentLength},
      {"keep-unaligned", no_argument, nullptr, kKeepUnaligned},
      {"score-delta", required_argument, nullptr, kScoreDelta},
      {"min-mapq", required_argument, nullptr, kMinMapq},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  HitsOptions options;
  opterr = 0;
  optind = 0;  // full re-initialisation, so the parser can run more than once
  int code;
  while ((code = getopt_long(argc, argv, ":o:@:h", kLongOptions, nullptr)) != -1) {
    switch (code) {
      case 'o':
        options.output = optarg;
        break;
      case '@':
        options.threads = parseInt("-@", optarg, 0, 1024);
        break;
      case kGenes:
        options.genesPath = optarg;
        break;
      case kTranscripts:
        options.transcriptsPath = optarg;
        break;
      case kFragmentLength:
        options.fragmentLength = parseMean("--fragment-length", optarg);
        break;
      case kKeepUnaligned:
        options.keepUnaligned = true;
        break;
      case kScoreDelta:
        options.scoreDelta = parseInt("--score-delta", optarg, 0, 1 << 30);
        break;
      case kMinMapq:
        options.minMapq = parseInt("--min-mapq", optarg, 0, 255);
        break;
      case 'h':
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case ':':
        usageError(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        if (optopt != 0) usageError(std::string("unknown option -") + static_cast<char>(optopt));
        usageError(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (options.help || options.version) return options;
  if (argc - optind > 1) usageError("only one alignment file can be given");
  if (optind < argc) options.input = argv[optind];
  if (options.output.empty()) usageError("-o needs a file name");
  return options;
}

std::string hitsUsage() {
  return "Usage: talvo-hits [options] [ALIGNMENTS]\n"
         "\n"
         "Turns the alignments of reads to a transcriptome (SAM, BAM or CRAM, grouped by read\n"
         "name; standard input when ALIGNMENTS is missing or '-') into a hits file for talvo.\n"
         "\n"
         "Options:\n"
         "  -o, --output FILE        write the hits file to FILE (gzip-compressed when FILE\n"
         "                           ends in .gz); default: standard output\n"
         "  --genes FILE             gene map for the @GeneIsoforms lines: a GTF/GFF file whose\n"
         "                           records carry transcript_id and gene_id, or a table of\n"
         "                           transcript id and gene id per line\n"
         "  --transcripts FASTA      transcript sequences (plain or gzip) for the\n"
         "                           @IdenticalTranscripts lines\n"
         "  --fragment-length MEAN   write effective lengths, length - MEAN + 1 (at least 1)\n"
         "  --keep-unaligned         write reads without a counted alignment as empty records\n"
         "  --score-delta D          keep alignments whose score (AS:i) is within D of the\n"
         "                           read's best; default 0\n"
         "  --min-mapq N             ignore alignments with a mapping quality below N; default 0\n"
         "  -@, --threads N          threads for parsing SAM text, decompression and\n"
         "                           compression; default 0\n"
         "  -h, --help               print this help and exit\n"
         "  --version                print the name and version and exit\n";
}

}  // namespace talvo::convert
