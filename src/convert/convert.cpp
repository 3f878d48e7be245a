#include "convert/convert.hpp"

#include <htslib/bgzf.h>
#include <htslib/sam.h>
#include <htslib/tbx.h>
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
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"
#include "convert/alignment_fields.hpp"
#include "convert/block_joiner.hpp"
#include "convert/effective_length.hpp"
#include "convert/fragment_lengths.hpp"
#include "convert/gene_map.hpp"
#include "convert/hit_records.hpp"
#include "convert/hits_output.hpp"
#include "convert/identical_sequences.hpp"
#include "convert/input_pipe.hpp"
#include "convert/line_reader.hpp"
#include "convert/name_order.hpp"
#include "convert/record_blocks.hpp"
#include "convert/sam_text_reader.hpp"
#include "formats/json_string.hpp"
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

/// An open SAM, BAM or CRAM file with its header, read record by record.
class AlignmentInput {
 public:
  AlignmentInput(const std::string& path, htsThreadPool* pool)
      : name_(path == "-" ? "standard input" : path) {
    try {
      open(path, pool);
    } catch (...) {
      release();
      throw;
    }
  }
  ~AlignmentInput() { release(); }
  AlignmentInput(const AlignmentInput&) = delete;
  AlignmentInput& operator=(const AlignmentInput&) = delete;

  /// Reads the next record's name and fields on this thread; false when the records end, with
  /// `error` set to the message of what ends them unless the file ended cleanly. The name is
  /// valid until the next call. Not for SAM text read on threads.
  bool next(std::string_view& name, AlignmentRecord& record, std::string& error) {
    ++recordNumber_;
    const int status = sam_read1(file_, header_, record_);
    if (status >= 0) {
      name = readNameOf(record_);
      record = toAlignmentRecord(record_);
      return true;
    }
    if (status < -1) {
      error = where(recordNumber_) +
              (kind_ == sam ? ": not a valid SAM record" : ": truncated or corrupt data");
    } else if (kind_ == bam && !endMarkerSeen()) {
      error = name_ + ": truncated file (its end-of-file marker is missing)";
    }
    return false;
  }

  /// Whether the records are SAM text to be read on threads, by `readTextOnThreads`.
  bool textOnThreads() const { return textWorkers_ > 0; }
  /// The reader of the SAM text on threads, each worker doing the work that `makeWork` gives.
  std::unique_ptr<SamTextReader> readTextOnThreads(const std::function<BlockWork()>& makeWork) {
    return std::make_unique<SamTextReader>(file_, header_, textWorkers_, makeWork);
  }

  const sam_hdr_t* header() const { return header_; }
  const std::string& name() const { return name_; }
  /// The file and the line (SAM) or number (BAM, CRAM) of record `number`.
  std::string where(std::int64_t number) const {
    if (kind_ == sam) return name_ + ", line " + std::to_string(headerLines_ + number);
    return name_ + ", record " + std::to_string(number);
  }
  /// The SN: name of each @SQ line of the header text with its line number (from 1), in
  /// order. htslib keeps only the first of two @SQ lines of one name in its reference list.
  std::vector<std::pair<std::string_view, std::int64_t>> sequenceLines() const {
    std::vector<std::pair<std::string_view, std::int64_t>> lines;
    const std::string_view text(sam_hdr_str(header_), sam_hdr_length(header_));
    std::int64_t number = 1;
    for (std::size_t at = 0; at < text.size(); ++number) {
      const std::size_t feed = std::min(text.find('\n', at), text.size());
      const std::string_view line = text.substr(at, feed - at);
      at = feed + 1;
      if (!line.starts_with("@SQ\t")) continue;
      const std::size_t sn = line.find("\tSN:");
      if (sn == std::string_view::npos) continue;
      const std::string_view name = line.substr(sn + 4);
      lines.emplace_back(name.substr(0, name.find('\t')), number);
    }
    return lines;
  }
  /// True when the header says the records are sorted by position.
  bool sortedByCoordinate() const {
    kstring_t order = KS_INITIALIZE;
    const bool coordinate =
        sam_hdr_find_tag_hd(header_, "SO", &order) == 0 && std::strcmp(order.s, "coordinate") == 0;
    ks_free(&order);
    return coordinate;
  }

 private:
  void open(const std::string& path, htsThreadPool* pool) {
    file_ = hts_open(path.c_str(), "r");
    if (file_ == nullptr) fail("cannot open " + name_ + ": " + std::strerror(errno));
    widenInputPipe(path);
    const htsFormat* format = hts_get_format(file_);
    kind_ = format->format;
    if (format->category != sequence_data || (kind_ != sam && kind_ != bam && kind_ != cram)) {
      fail(name_ + ": not a SAM, BAM or CRAM file");
    }
    if (hts_check_EOF(file_) == 0) {
      fail(name_ + ": truncated file (its end-of-file marker is missing)");
    }
    if (kind_ == cram) {
      // Only these fields are used, so CRAM records decode without their reference sequence.
      hts_set_opt(
          file_, CRAM_OPT_REQUIRED_FIELDS,
          SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_RNEXT | SAM_PNEXT | SAM_AUX);
      hts_set_opt(file_, CRAM_OPT_DECODE_MD, 0);
    }
    header_ = sam_hdr_read(file_);
    if (header_ == nullptr) fail(name_ + ": cannot read the header of the alignments");
    // The pool joins after the header: htslib can hang when a truncated header arrives
    // through a pipe on threads.
    if (pool != nullptr) useThreads(*pool);
    if (kind_ == sam) {
      headerLines_ =
          std::count(sam_hdr_str(header_), sam_hdr_str(header_) + sam_hdr_length(header_), '\n');
    }
    record_ = bam_init1();
  }

  /// SAM text is parsed on threads of its own (whose records keep their line numbers), its
  /// compressed blocks are inflated on the pool; BAM and CRAM are decoded on the pool.
  void useThreads(htsThreadPool& pool) {
    if (kind_ != sam) {
      hts_set_thread_pool(file_, &pool);
      return;
    }
    if (file_->format.compression == bgzf) {
      bgzf_thread_pool(file_->fp.bgzf, pool.pool, pool.qsize);
    }
    // The header's name tables are built here, before the parsing threads look names up.
    if (sam_hdr_name2tid(header_, "") < -1) fail(name_ + ": cannot read the header");
    textWorkers_ = hts_tpool_size(pool.pool);
  }

  void release() {
    if (record_ != nullptr) bam_destroy1(record_);
    if (header_ != nullptr) sam_hdr_destroy(header_);
    if (file_ != nullptr) hts_close(file_);
    record_ = nullptr;
    header_ = nullptr;
    file_ = nullptr;
  }

  /// Whether a BGZF input ended with its end-of-file block. htslib can only check it at open
  /// time on a file it can seek in; on a pipe, its reader marks the stream that ended without it.
  bool endMarkerSeen() {
    const BGZF* bgzf = hts_get_bgzfp(file_);
    return bgzf == nullptr || !bgzf->no_eof_block;
  }

  std::string name_;
  htsFile* file_ = nullptr;
  sam_hdr_t* header_ = nullptr;
  bam1_t* record_ = nullptr;
  int textWorkers_ = 0;  // threads that parse SAM text; 0 when the records are read by `next`
  htsExactFormat kind_ = unknown_format;
  std::int64_t headerLines_ = 0;
  std::int64_t recordNumber_ = 0;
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

/// The transcript lines, each with the length that `lengthOf` gives for a length.
template <typename LengthOf>
std::string transcriptLines(const References& references, const LengthOf& lengthOf) {
  std::string lines;
  for (std::size_t r = 0; r < references.names.size(); ++r) {
    lines += "@TranscriptMetaData " + references.names[r] + " " +
             std::to_string(lengthOf(references.lengths[r])) + " true\n";
  }
  return lines;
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

/// Called with the first block of records, before it is converted.
using FirstBlock = std::function<void(const RecordBlock&)>;

/// Converts the records as read by `input.next`, on this thread.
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
      fail(input.where(joiner.summary().records + 1) + ": not a valid SAM record");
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
  ThreadPool pool(options.threads);
  AlignmentInput input(options.input, pool.get());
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
  // Paired-end input (its first record paired) without --fragment-length learns the fragment
  // lengths from its pairs, so its header, which holds the effective lengths, comes last of all:
  // the records are held until then.
  bool paired = false, learning = false;
  const auto start = [&](const RecordBlock& first) {
    paired = !first.records.empty() && (first.records.front().flag & BAM_FPAIRED) != 0;
    learning = paired && !options.fragmentLength;
    if (!learning) output.write(transcriptLines(references, givenLength) + moreLines);
    if (learning || options.nameOrder)
      output.holdRecords(options.sortMemory, sortFolder(), options.nameOrder);
  };
  ConversionSummary summary = input.textOnThreads() ? convertOnThreads(input, rules, output, start)
                                                    : convertHere(input, rules, output, start);
  // talvo rejects a hits file without records; the unfinished output is removed.
  if (summary.written == 0) {
    fail(input.name() + ": no read has a counted alignment, so the hits file would have no " +
         "records" + (options.keepUnaligned ? "" : " (--keep-unaligned keeps reads without one)"));
  }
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
    const auto learntLength = [&lengths](std::int64_t length) {
      return lengths.pairs() > 0 ? lengths.effectiveLength(length) : length;
    };
    output.write(transcriptLines(references, learntLength) + moreLines);
  } else if (paired && options.fragmentLength) {
    summary.fragmentModel = true;
    summary.fragmentMean = *options.fragmentLength;
    summary.fragmentSd = options.fragmentSd.value_or(0);
  }
  output.commit();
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
