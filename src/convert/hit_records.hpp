#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/fragment_lengths.hpp"
#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// What a conversion read and wrote.
struct ConversionSummary {
  std::int64_t records = 0;             // alignment records read
  std::int64_t reads = 0;               // reads (fragments) seen
  std::int64_t written = 0;             // hit records written
  std::int64_t withoutTranscripts = 0;  // reads without a counted alignment
  // Reads without a counted alignment, by reason (they sum to withoutTranscripts):
  std::int64_t unaligned = 0;      // no mapped primary or secondary record that passes QC
  std::int64_t lowMapq = 0;        // every such record below --min-mapq
  std::int64_t unpairedMates = 0;  // only mates of discordant or incomplete pairs
  std::int64_t mateMissing = 0;    // of those, pairs of which only one mate has records
  // The fragment model of paired-end input (its first record is paired), set by the end of a
  // conversion and not added up by addCounts: the lengths given, or learnt from the pairs.
  bool fragmentModel = false;
  bool fragmentsLearnt = false;
  double fragmentMean = 0;
  double fragmentSd = 0;
  std::int64_t fragmentPairs = 0;  // the pairs they were learnt from
};

/// Adds the counts of `part` to `total`.
void addCounts(ConversionSummary& total, const ConversionSummary& part);

/// The transcript lines of a hits record, one per reference number: its id and a line feed,
/// all in one buffer.
class TranscriptLines {
 public:
  explicit TranscriptLines(const std::vector<std::string>& names);
  std::string_view line(std::int32_t reference) const {
    return std::string_view(text_).substr(starts_[reference],
                                          starts_[reference + 1] - starts_[reference]);
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;  // of each line in text_, and the end of the last
};

/// How reads become hit records.
struct HitRules {
  SelectionRules selection;
  bool keepUnaligned = false;  // write reads without a counted alignment as empty records
  const TranscriptLines* transcripts = nullptr;
  FragmentCollector* fragments = nullptr;  // when set, the fragment lengths are learnt into it
  // Mates whose partner is unmapped, with alignments to two or more transcripts, are written as
  // deferred records (see ReadConverter::resolve), to be counted once the fragment lengths are
  // known.
  bool deferLoneMates = false;
  // So are reads whose proper pairs on two or more transcripts have fragments of different
  // lengths, to be weighed by the learnt fragment lengths (SelectionRules::fragmentLikelihood).
  bool deferUnequalFragments = false;
};

/// The byte after the name line that marks a deferred record.
inline constexpr char kDeferredMark = '\x01';

/// Turns the records of one read into its hit record. Holds buffers reused from read to read,
/// so one converter serves one thread.
class ReadConverter {
 public:
  explicit ReadConverter(const HitRules& rules)
      : rules_(rules),
        fragments_(rules.fragments != nullptr ? &rules.fragments->claim() : nullptr) {}

  /// Counts the read of `records`, named `name`, in `counts` (all but the records) and appends
  /// its hit record to `text` unless it is left out: ">", the name's first word, a line feed,
  /// then the lines of its transcripts.
  void convert(std::span<const AlignmentRecord> records, std::string_view name,
               ConversionSummary& counts, std::string& text);

  /// Appends the hit record of the deferred record `record` (a ">" name line, kDeferredMark and
  /// its alignment records as text) under these rules, which count it as `convert` does.
  void resolve(std::string_view record, std::string& text);

 private:
  void countWithoutTranscripts(std::span<const AlignmentRecord> records,
                               ConversionSummary& counts) const;
  /// Whether a counted record is a mate whose partner is unmapped.
  bool hasLoneMate(std::span<const AlignmentRecord> records) const;

  const HitRules& rules_;
  FragmentHistogram* fragments_;  // this converter's own
  TranscriptSelector selector_;
  std::vector<std::int32_t> transcripts_;
  std::vector<AlignmentRecord> deferred_;  // the records of the deferred record resolved last
};

}  // namespace talvo::convert
