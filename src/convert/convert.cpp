#include "convert/convert.hpp"

#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"
#include "convert/alignment_input.hpp"
#include "convert/block_joiner.hpp"
#include "convert/effective_length.hpp"
#include "convert/fragment_lengths.hpp"
#include "convert/gene_map.hpp"
#include "convert/hit_records.hpp"
#include "convert/hits_output.hpp"
#include "convert/identical_sequences.hpp"
#include "convert/line_reader.hpp"
#include "convert/name_order.hpp"
#include "convert/record_blocks.hpp"
#include "convert/sam_text_reader.hpp"
#include "formats/json_string.hpp"
#include "input/hits_header.hpp"
#include "platform/atomic_file.hpp"
#include "platform/output_rule.hpp"

namespace talvo::convert {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw InputError("talvo-hits: " + message + "\n");
}

/// The htslib thread pool shared by the input and the output; none for zero threads.
class ThreadPool {
 public:
  explicit ThreadPool(int threads) {
    if (threads <= 0) return;
    pool_.pool = hts_tpool_init(threads);
    if (pool_.pool == nullptr) fail("cannot start " + std::to_string(threads) + " threads");
    // A deep queue of blocks keeps the threads busy; htslib's default queue is so short that
    // its threads spend much of their time waiting to be woken.
    pool_.qsize = std::max(64, 8 * threads);
  }
  ~ThreadPool() {
    if (pool_.pool != nullptr) hts_tpool_destroy(pool_.pool);
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  htsThreadPool* get() { return pool_.pool != nullptr ? &pool_ : nullptr; }

 private:
  htsThreadPool pool_{nullptr, 0};
};

/// Throws when two of `names` are the same: a hits file names each transcript once. `where`
/// says what the numbers of `number(k)` count ("header lines").
template <typename Number>
void checkDistinctNames(const AlignmentInput& input, const std::vector<std::string_view>& names,
                        const char* where, const Number& number) {
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(names.size());
  for (std::size_t r = 0; r < names.size(); ++r) {
    const auto [entry, added] = first.try_emplace(names[r], r);
    if (added) continue;
    fail(input.name() + ": reference sequence name '" + std::string(names[r]) +
         "' is given twice, in " + where + " " + std::to_string(number(entry->second)) + " and " +
         std::to_string(number(r)) + "; a transcript id must name one transcript");
  }
}

/// Both the @SQ lines of the header text and the reference list must name each sequence once.
void checkDistinctNames(const AlignmentInput& input, const std::vector<std::string>& references) {
  const auto lines = input.sequenceLines();
  std::vector<std::string_view> names;
  for (const auto& [name, line] : lines) names.push_back(name);
  checkDistinctNames(input, names, "header lines", [&](std::size_t k) { return lines[k].second; });
  names.assign(references.begin(), references.end());
  checkDistinctNames(input, names, "references", [](std::size_t k) { return k + 1; });
}

References readReferences(const AlignmentInput& input) {
  References references;
  references.source = input.name();
  const int count = sam_hdr_nref(input.header());
  for (int r = 0; r < count; ++r) {
    const std::string name = sam_hdr_tid2name(input.header(), r);
    const std::int64_t length = sam_hdr_tid2len(input.header(), r);
    if (name.empty() || name.front() == '>' || holdsWhiteSpace(name)) {
      fail(input.name() + ": reference sequence name '" + name +
           "' cannot be a transcript id of a hits file (it is empty, begins with '>' or holds "
           "white space)");
    }
    if (length > std::numeric_limits<std::int32_t>::max()) {
      fail(input.name() + ": reference sequence '" + name + "' is longer than a hits file allows");
    }
    references.names.push_back(name);
    references.lengths.push_back(length);
  }
  checkDistinctNames(input, references.names);
  return references;
}

/// Appends the length lines, each with the length that `lengthOf` gives for a length; returns
/// the numbers of the references whose effective length is the least, 1, though they are
/// longer.
template <typename LengthOf>
std::vector<std::size_t> appendTranscriptLines(const References& references,
                                               const LengthOf& lengthOf, std::string& header) {
  std::vector<std::size_t> leastLength;
  for (std::size_t r = 0; r < references.names.size(); ++r) {
    const std::int64_t length = lengthOf(references.lengths[r]);
    if (length == 1 && references.lengths[r] > 1) leastLength.push_back(r);
    header +=
        "@TranscriptMetaData " + references.names[r] + " " + std::to_string(length) + " true\n";
  }
  return leastLength;
}

/// The warning for the references of effective length 1: talvo's prior weighs as much as on
/// any transcript, but their scaled length (length times reads) is next to nothing, so the
/// prior outweighs their reads and their posterior counts fall far below their EM estimates.
std::string leastLengthWarning(const References& references, double fragmentMean,
                               const std::vector<std::size_t>& leastLength) {
  std::string names;
  for (std::size_t k = 0; k < leastLength.size() && k < 3; ++k)
    names += (k == 0 ? "" : ", ") + references.names[leastLength[k]];
  if (leastLength.size() > 3) names += ", ...";
  std::ostringstream mean;
  mean << fragmentMean;
  return "talvo-hits: warning: " + std::to_string(leastLength.size()) +
         (leastLength.size() == 1 ? " transcript gets" : " transcripts get") +
         " the effective length 1, too short for fragments of " + mean.str() + " bases (" + names +
         "); talvo's posterior counts of such a transcript follow its prior more than "
         "its reads\n";
}

/// Gene lines for the genes with at least one isoform among the references.
void appendGeneLines(const References& references, const HitsOptions& options,
                     std::string& header) {
  const std::vector<GeneIsoforms> genes = readGeneMap(options.genesPath, references);
  for (const GeneIsoforms& gene : genes) {
    header += "@GeneIsoforms " + gene.gene;
    for (const std::string& transcript : gene.transcripts) {
      header += " " + transcript;
    }
    header += "\n";
  }
  if (genes.empty() && !references.names.empty()) {
    fail(options.genesPath + ": none of its transcripts is a reference sequence of " +
         references.source);
  }
}

void appendIdenticalLines(const References& references, const HitsOptions& options,
                          std::string& header) {
  for (const auto& group : findIdenticalSequences(options.transcriptsPath, references)) {
    header += "@IdenticalTranscripts";
    for (std::int32_t r : group) header += " " + references.names[r];
    header += "\n";
  }
}

// Records read on this thread go to the block work in batches of this many.
constexpr std::size_t kBatchRecords = 4096;

/// Converts the records as read by `input.next`, on this thread.
/// Called with the first block of records, before it is converted.
using FirstBlock = std::function<void(const RecordBlock&)>;

ConversionSummary convertHere(AlignmentInput& input, const HitRules& rules, HitsOutput& output,
                              const FirstBlock& start) {
  BlockJoiner joiner(rules, output, [&input](std::int64_t n) { return input.where(n); });
  ReadConverter converter(rules);
  RecordBlock batch;
  BlockHits hits;
  std::string_view name;
  AlignmentRecord record;
  std::string error;
  bool more = true, first = true;
  while (more) {
    more = input.next(name, record, error);
    if (more) batch.add(name, record);
    if (more && batch.records.size() < kBatchRecords) continue;
    if (first) start(batch);
    first = false;
    convertBlock(batch, converter, hits);
    joiner.take(batch, hits);
    batch.clear();
  }
  if (!error.empty()) fail(error);
  joiner.finish();
  return joiner.summary();
}

/// Converts SAM text on the parsing threads, which also convert each block's inner reads.
ConversionSummary convertOnThreads(AlignmentInput& input, const HitRules& rules, HitsOutput& output,
                                   const FirstBlock& start) {
  BlockJoiner joiner(rules, output, [&input](std::int64_t n) { return input.where(n); });
  const auto reader = input.readTextOnThreads([&rules] {
    return BlockWork([converter = ReadConverter(rules)](SamBlock& block) mutable {
      convertBlock(block.records, converter, block.hits);
    });
  });
  for (bool first = true;; first = false) {
    const SamBlock& block = reader->nextBlock();
    if (first) start(block.records);
    joiner.take(block.records, block.hits);
    if (block.badRecord || block.readError) {
      fail(input.where(joiner.summary().records + 1) + ": " +
           (block.refusal.empty() ? "not a valid SAM record" : block.refusal));
    }
    if (block.last) break;
  }
  joiner.finish();
  return joiner.summary();
}

/// Applies the output rule to `-o FILE` and `--stats FILE`, whose inputs are the alignments,
/// the gene map and the FASTA file.
void checkOutput(const HitsOptions& options) {
  RunFiles files{.outputs = {}, .inputs = {}, .refusal = hitsOutputRefusal};
  if (options.output != "-") files.outputs.push_back({options.output, "the hits file"});
  if (!options.statsPath.empty()) files.outputs.push_back({options.statsPath, "the stats file"});
  if (files.outputs.empty()) return;
  const std::pair<const std::string&, const char*> inputs[] = {
      {options.input, "the alignments"},
      {options.genesPath, "the gene map"},
      {options.transcriptsPath, "the transcript sequences"}};
  for (const auto& [path, what] : inputs)
    if (!path.empty() && path != "-") files.inputs.push_back({path, what});
  checkRunFiles(files);
}

/// How the `-@` threads share the work: `threads` in all besides the main thread. htslib adds a
/// thread of its own to every BGZF stream on its pool (the BAM input, BGZF-compressed SAM, a
/// .gz output), which counts among them. BAM and CRAM are decoded on a pool of the others, which
/// compresses a .gz output too. SAM text takes one to read it and the rest to parse it, but for
/// half of them for a pool when blocks are to be inflated or compressed; the main thread parses
/// too while it waits.
struct ThreadPlan {
  int pool = 0;     // htslib's threads
  int parsers = 0;  // threads that parse SAM text
};

ThreadPlan planThreads(int threads, const AlignmentInput& input, bool compressedOutput) {
  if (threads <= 0) return {};
  const bool bgzfInput = input.samText() ? input.bgzfText() : !input.isCram();
  const int streams = (bgzfInput ? 1 : 0) + (compressedOutput ? 1 : 0);
  if (!input.samText()) return {.pool = std::max(threads - streams, 0), .parsers = 0};
  const int pool = streams > 0 ? std::max(threads / 2 - streams, 0) : 0;
  const int poolThreads = pool > 0 ? pool + streams : 0;
  return {.pool = pool, .parsers = threads - 1 - poolThreads};
}

bool endsInGz(const std::string& path) {
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
}

/// The fragment model's fields of the stats, when there is one.
std::string fragmentJson(const ConversionSummary& summary) {
  if (!summary.fragmentModel) return "";
  char numbers[128];
  std::snprintf(numbers, sizeof numbers,
                ",\n  \"frag_length_mean\": %.3f,\n  \"frag_length_sd\": %.3f",
                summary.fragmentMean, summary.fragmentSd);
  return numbers + std::string(",\n  \"frag_length_pairs\": ") +
         std::to_string(summary.fragmentPairs) +
         ",\n  \"frag_length_source\": " + (summary.fragmentsLearnt ? "\"learnt\"" : "\"given\"");
}

}  // namespace

ConversionSummary convertAlignments(const HitsOptions& options) {
  AlignmentInput input(options.input, nullptr);
  const ThreadPlan plan = planThreads(options.threads, input, endsInGz(options.output));
  ThreadPool pool(plan.pool);
  // The last records held are sorted once the input has ended, on the threads that read and
  // parsed SAM text until then; htslib's pool keeps its own.
  const int freed = plan.pool == 0 ? options.threads : plan.parsers > 0 ? plan.parsers + 1 : 0;
  const auto finishThreads = static_cast<unsigned>(std::max(0, freed));
  if (options.threads > 0) input.readOnThreads(pool.get(), plan.parsers);
  if (input.sortedByCoordinate()) {
    fail(input.name() +
         " is sorted by coordinate, but the records of each read must be together: group them "
         "by read name first (samtools sort -n or samtools collate)");
  }
  checkOutput(options);
  const References references = readReferences(input);

  // The header's lines are made before the output is opened, so errors in the gene map or the
  // FASTA file leave no output at all.
  std::string moreLines;
  if (!options.genesPath.empty()) appendGeneLines(references, options, moreLines);
  if (!options.transcriptsPath.empty()) appendIdenticalLines(references, options, moreLines);
  // The end line it announces comes after the last record: a reader of a stream that stops
  // before it knows that the stream was cut short (one cut in the header has no records).
  moreLines += std::string(kEndRecordKeyword) + "\n";
  const auto givenLength = [&options](std::int64_t length) {
    if (!options.fragmentLength) return length;
    return effectiveLength(length, {*options.fragmentLength, options.fragmentSd.value_or(0)});
  };

  HitsOutput output(options.output, pool.get() != nullptr ? pool.get()->pool : nullptr);
  const TranscriptLines transcripts(references.names);
  FragmentCollector fragments;
  HitRules rules{.selection = {.scoreDelta = options.scoreDelta, .minMapq = options.minMapq},
                 .keepUnaligned = options.keepUnaligned,
                 .transcripts = &transcripts,
                 .fragments = options.fragmentLength ? nullptr : &fragments};
  // With the fragment model, a single-end read counts where its fragment fits.
  if (options.fragmentSd) rules.selection.loneFragmentLength = *options.fragmentLength;
  rules.selection.referenceLengths = references.lengths;
  // Without given lengths, mates whose partner is unmapped wait for the learnt ones to count
  // where their fragment fits, as with --fragment-sd; converters of their own write them.
  HitRules resolveRules = rules;
  resolveRules.fragments = nullptr;
  if (!options.fragmentLength) {
    rules.deferLoneMates = rules.deferUnequalFragments = true;
    output.resolveDeferred([&resolveRules]() -> HitsOutput::Resolve {
      return [resolver = ReadConverter(resolveRules)](std::string_view record,
                                                      std::string& text) mutable {
        resolver.resolve(record, text);
      };
    });
  }
  // Paired-end input (its first record paired) without --fragment-length learns the fragment
  // lengths from its pairs, so its header, which holds the effective lengths, comes last of all:
  // the records are held until then.
  bool paired = false, learning = false;
  std::vector<std::size_t> leastLength;
  const auto start = [&](const RecordBlock& first) {
    paired = !first.records.empty() && (first.records.front().flag & BAM_FPAIRED) != 0;
    learning = paired && !options.fragmentLength;
    if (!learning) {
      std::string header;
      leastLength = appendTranscriptLines(references, givenLength, header);
      output.write(header + moreLines);
    }
    if (learning || options.nameOrder)
      output.holdRecords(options.sortMemory, sortFolder(), options.nameOrder, finishThreads);
  };
  ConversionSummary summary = input.textOnThreads() ? convertOnThreads(input, rules, output, start)
                                                    : convertHere(input, rules, output, start);
  // talvo rejects a hits file without records; the unfinished output is removed.
  if (summary.written == 0) {
    fail(input.name() + ": no read has a counted alignment, so the hits file would have no " +
         "records" + (options.keepUnaligned ? "" : " (--keep-unaligned keeps reads without one)"));
  }
  std::vector<double> likelihood;  // of the fragment lengths learnt, for the deferred pairs
  if (learning) {
    FragmentHistogram lengths = fragments.total();
    summary.fragmentPairs = lengths.pairs();
    summary.fragmentModel = summary.fragmentsLearnt = summary.fragmentPairs > 0;
    if (summary.fragmentPairs == 0) {
      std::cerr << "talvo-hits: warning: no pair of " << input.name()
                << " aligns as one proper pair only, so no fragment lengths are learnt and the "
                   "transcript lengths are written as they are\n";
    }
    summary.fragmentMean = lengths.mean();
    summary.fragmentSd = lengths.sd();
    lengths.prepare();
    // The pairs counted once: adding up the histogram for each of many transcripts held up the
    // header, and with it every held record.
    const bool learnt = summary.fragmentPairs > 0;
    const auto learntLength = [&lengths, learnt](std::int64_t length) {
      return learnt ? lengths.effectiveLength(length) : length;
    };
    std::string header;
    leastLength = appendTranscriptLines(references, learntLength, header);
    output.write(header + moreLines);
    // The deferred pairs count where their fragment is not far less likely than elsewhere.
    likelihood = lengths.density();
    if (summary.fragmentPairs > 0) {
      resolveRules.selection.loneFragmentLength = summary.fragmentMean;
      resolveRules.selection.fragmentLikelihood = likelihood;
    }
  } else if (paired && options.fragmentLength) {
    summary.fragmentModel = true;
    summary.fragmentMean = *options.fragmentLength;
    summary.fragmentSd = options.fragmentSd.value_or(0);
  }
  // The records held come after the header, then the end line.
  output.finishRecords();
  output.write(std::string(kEndRecordWord) + " " + std::to_string(summary.written) + "\n");
  // The hits file and its stats are one set: both appear, or neither replaces its old file.
  if (options.statsPath.empty()) {
    output.commit();
  } else {
    AtomicFile stats(options.statsPath, std::string("the stats file"));
    stats.append(statsJson(summary, options));
    AtomicFile* const companions[] = {&stats};
    output.commit(companions);
  }
  if (!leastLength.empty())
    std::cerr << leastLengthWarning(
        references, options.fragmentLength.value_or(summary.fragmentMean), leastLength);
  return summary;
}

std::string statsJson(const ConversionSummary& summary, const HitsOptions& options) {
  // Reads without a counted alignment are written as empty records under --keep-unaligned.
  const std::int64_t kept = options.keepUnaligned ? 0 : 1;
  const auto field = [](const char* name, std::int64_t value) {
    return std::string(",\n  \"") + name + "\": " + std::to_string(value);
  };
  return "{\n  \"program\": \"talvo-hits\",\n  \"version\": " + jsonString(TALVO_VERSION) +
         ",\n  \"input\": " + jsonString(options.input) +
         ",\n  \"output\": " + jsonString(options.output) +
         field("alignment_records", summary.records) + field("reads", summary.reads) +
         field("reads_with_alignment", summary.reads - summary.withoutTranscripts) +
         field("records_written", summary.written) +
         ",\n  \"left_out\": {\"unaligned\": " + std::to_string(kept * summary.unaligned) +
         ", \"low_mapq\": " + std::to_string(kept * summary.lowMapq) +
         ", \"unpaired_mates\": " + std::to_string(kept * summary.unpairedMates) + "}" +
         fragmentJson(summary) + "\n}\n";
}

std::string summaryLine(const ConversionSummary& summary, bool keptUnaligned) {
  std::string line = programVersion("talvo-hits") + ": " + std::to_string(summary.reads) +
                     " reads in " + std::to_string(summary.records) + " alignment records; " +
                     std::to_string(summary.written) + " hit records written";
  const std::string mateMissing = " pairs whose other mate has no record";
  if (keptUnaligned) {
    if (summary.withoutTranscripts > 0)
      line += ", " + std::to_string(summary.withoutTranscripts) + " of them without transcripts";
    if (summary.mateMissing > 0)
      line += " (" + std::to_string(summary.mateMissing) + " of them" + mateMissing + ")";
    return line + "\n";
  }
  const std::int64_t unaligned = summary.withoutTranscripts - summary.mateMissing;
  if (unaligned > 0) line += ", " + std::to_string(unaligned) + " reads without an alignment";
  if (summary.mateMissing > 0)
    line += (unaligned > 0 ? " and " : ", ") + std::to_string(summary.mateMissing) + mateMissing;
  if (summary.withoutTranscripts > 0) line += " left out";
  return line + "\n";
}

}  // namespace talvo::convert
