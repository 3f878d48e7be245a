/*
 * Turns the command line of talvo-hits into one HitsOptions and builds its help text. The shared
 * parser splits the arguments according to a table of known options; each option found is then
 * applied in command-line order, with numbers and sizes going through small checkers that accept a
 * value or throw. Checks that depend on several options, or on the final value of one, wait until
 * all options are applied. Every problem found here ends in the same InputError, which carries the
 * short usage.
 */
#include "convert/options.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "cli/command_line.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"
#include "convert/effective_length.hpp"
#include "convert/name_order.hpp"

namespace talvo::convert {
namespace {

// Each id ties a row of kOptions to a case in applyOption, so a new option needs an id, a row and
// a case, and its lines in hitsUsage.
enum OptionId {
  kOutput,
  kThreads,
  kGenes,
  kTranscripts,
  kFragmentLength,
  kFragmentSd,
  kKeepUnaligned,
  kScoreDelta,
  kMinMapq,
  kStats,
  kNameOrder,
  kSortMemory,
  kHelp,
  kVersion,
};

// Each row holds the id, the long name, the one-letter form (0 when there is none) and whether the
// option takes a value.
constexpr cli::KnownOption kOptions[] = {
    {kOutput, "output", 'o', true},
    {kThreads, "threads", '@', true},
    {kGenes, "genes", 0, true},
    {kTranscripts, "transcripts", 0, true},
    {kFragmentLength, "fragment-length", 0, true},
    {kFragmentSd, "fragment-sd", 0, true},
    {kKeepUnaligned, "keep-unaligned", 0, false},
    {kScoreDelta, "score-delta", 0, true},
    {kMinMapq, "min-mapq", 0, true},
    {kStats, "stats", 0, true},
    {kNameOrder, "name-order", 0, false},
    {kSortMemory, "sort-memory", 0, true},
    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

// The least --sort-memory in bytes, the 1K that the error text names; the two must change
// together.
constexpr std::uint64_t kMinSortMemory = 1024;

// Ends in a line feed because hitsUsage puts the rest of the help straight after it.
constexpr std::string_view kShortUsage = "Usage: talvo-hits [options] [ALIGNMENTS]\n";

/// A command line that cannot run: the problem, the short usage and where to look further.
[[noreturn]] void usageError(const std::string& problem) {
  throw InputError(cli::usageErrorText("talvo-hits", problem, kShortUsage));
}

// Both bounds are allowed values. `option` serves only the message, so --threads is reported as -@
// too.
int parseInt(const char* option, const std::string& text, int low, int high) {
  const std::optional<int> value = cli::parseWholeNumber(text, low, high);
  // usageError does not return, so the value is known to be there when it is dereferenced below.
  if (!value)
    usageError(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + text + "'");
  return *value;
}

/// The value of `text` when it is a finite decimal number.
std::optional<double> parseReal(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Three cases give nothing: no number at the start (an empty text leaves `end` where it began),
  // anything left after it ("200x" stops at the x), and infinity or NaN, which strtod reads as
  // numbers. "1e999" overflows to infinity and is refused as well.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

double parseMean(const std::string& text) {
  const std::optional<double> value = parseReal(text);
  // NaN would pass this comparison, as it is not less than 0; parseReal has already refused it.
  if (!value || *value < 0)
    usageError("--fragment-length needs a number of at least 0, not '" + text + "'");
  return *value;
}

double parseSd(const std::string& text) {
  const std::optional<double> value = parseReal(text);
  // The limit itself is allowed. The message casts it to int because to_string of a double would
  // print six decimals.
  if (!value || *value < 0 || *value > kMaxFragmentSd)
    usageError("--fragment-sd needs a number from 0 to " +
               std::to_string(static_cast<int>(kMaxFragmentSd)) + ", not '" + text + "'");
  return *value;
}

std::uint64_t parseSortMemory(const std::string& text) {
  const std::optional<std::uint64_t> value = parseMemorySize(text);
  // parseMemorySize gives bytes, so "1K" is 1024 and passes, while "1023" is refused. A malformed
  // size and 0 both come back as nothing and get the same message.
  if (!value || *value < kMinSortMemory)
    usageError("--sort-memory needs a size of at least 1K, such as 512M or 2G, not '" + text + "'");
  return *value;
}

// Stores one option's value. A repeated option overwrites the earlier value, so the last one
// counts, but each value is checked: "--min-mapq 300 --min-mapq 10" still fails on the 300.
void applyOption(const cli::GivenOption& given, HitsOptions& options) {
  switch (given.id) {
    case kOutput:
      options.output = given.value;
      break;
    case kThreads:
      options.threads = parseInt("-@", given.value, 0, kMaxThreads);
      break;
    case kGenes:
      options.genesPath = given.value;
      break;
    case kTranscripts:
      options.transcriptsPath = given.value;
      break;
    case kFragmentLength:
      options.fragmentLength = parseMean(given.value);
      break;
    case kFragmentSd:
      options.fragmentSd = parseSd(given.value);
      break;
    case kKeepUnaligned:
      options.keepUnaligned = true;
      break;
    case kScoreDelta:
      // The upper bound, 1073741824, still fits in a 32-bit int.
      options.scoreDelta = parseInt("--score-delta", given.value, 0, 1 << 30);
      break;
    case kMinMapq:
      options.minMapq = parseInt("--min-mapq", given.value, 0, 255);
      break;
    case kStats:
      options.statsPath = given.value;
      // Refused at once, so even a later --stats with a name does not make up for an empty one; -o
      // differs, as only its final value is checked.
      if (options.statsPath.empty()) usageError("--stats needs a file name");
      break;
    case kNameOrder:
      options.nameOrder = true;
      break;
    case kSortMemory:
      options.sortMemory = parseSortMemory(given.value);
      break;
    case kHelp:
      options.help = true;
      break;
    case kVersion:
      options.version = true;
      break;
  }
}

}  // namespace

// Throws InputError for a command line that cannot run. With --help or --version the result is
// returned early, with the operands and the combinations of options unchecked.
HitsOptions parseHitsOptions(int argc, char** argv) {
  // Skips the program name, so argc must be at least 1.
  const cli::CommandLine line =
      cli::parseCommandLine(std::span<char* const>(argv + 1, argc - 1), kOptions);
  HitsOptions options;
  // Values are checked in command-line order, up to the problem that stopped the parse.
  for (const cli::GivenOption& given : line.options) applyOption(given, options);
  // Comes after the loop so that the leftmost mistake is reported: a bad value ahead of an unknown
  // option is named first. It also comes before the help test, so --help does not hide a problem
  // of the parse.
  if (line.problem != cli::Problem::none) usageError(cli::problemText(line));
  if (options.help || options.version) return options;
  if (line.operands.size() > 1) usageError("only one alignment file can be given");
  if (!line.operands.empty()) options.input = line.operands.front();
  if (options.output.empty()) usageError("-o needs a file name");
  // Checked once all options are in, so the two may be given in either order.
  if (options.fragmentSd && !options.fragmentLength)
    usageError("--fragment-sd needs --fragment-length MEAN");
  return options;
}

std::string hitsUsage() {
  // The conversion to std::string is needed for the +, and the adjacent literals after it are
  // joined into one. Limits and defaults in the text, such as 0 to 1000 for the deviation, are
  // typed out and do not follow the constants.
  return std::string(kShortUsage) +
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
         "                           (without it, paired-end reads learn the fragment lengths\n"
         "                           from the pairs that align to one place only)\n"
         "  --fragment-sd SD         with --fragment-length: fragment lengths are normal with\n"
         "                           this deviation (0 to 1000); write the effective lengths of\n"
         "                           the fragments that fit on each transcript, and count a\n"
         "                           single-end read only on the transcripts on which a fragment\n"
         "                           of MEAN bases from the read's start fits, if there are any\n"
         "  --keep-unaligned         write reads without a counted alignment as empty records\n"
         "  --score-delta D          keep alignments whose score (AS:i) is within D of the\n"
         "                           read's best; default 0\n"
         "  --min-mapq N             ignore alignments with a mapping quality below N; default 0\n"
         "  --stats FILE             write the counts of reads and records as JSON to FILE\n"
         "  --name-order             write the reads in the byte order of their names, whatever\n"
         "                           order the alignments came in; output starts once the\n"
         "                           input has ended\n"
         "  --sort-memory SIZE       hold the reads (--name-order, or paired-end reads learning\n"
         "                           their fragment lengths) in SIZE bytes of memory\n"
         "                           (K, M, G: powers of 1024), beyond that in runs in files\n"
         "                           in TMPDIR that are merged at the end; default 1G\n"
         "  -@, --threads N          at most N threads besides the main one, for parsing SAM\n"
         "                           text, decompression and compression; default 0\n"
         "  -h, --help               print this help and exit\n"
         "  --version                print the name and version and exit\n";
}

}  // namespace talvo::convert
