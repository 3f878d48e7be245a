/*
 * Turns the alignment records of one read into a text record: a name line, then the lines of the
 * transcripts that the selector picks, with the read tallied on the way. When the rules postpone
 * the choice among several transcripts, the alignment fields go out as numbers in place of those
 * lines. A later resolve parses the numbers back and runs the same conversion on them, so both
 * passes share one path.
 */
#include "convert/hit_records.hpp"

#include <htslib/sam.h>

#include <algorithm>
#include <charconv>

#include "common/white_space.hpp"

namespace talvo::convert {

void addCounts(ConversionSummary& total, const ConversionSummary& part) {
  total.records += part.records;
  total.reads += part.reads;
  total.written += part.written;
  total.withoutTranscripts += part.withoutTranscripts;
  total.unaligned += part.unaligned;
  total.lowMapq += part.lowMapq;
  total.unpairedMates += part.unpairedMates;
  total.mateMissing += part.mateMissing;
}

// The extra last offset lets line() subtract neighbours for the last name too: names "a" and "bcd"
// give the text "a\nbcd\n" and starts 0, 2, 6, so line(1) is the 4 bytes from 2.
TranscriptLines::TranscriptLines(const std::vector<std::string>& names) {
  starts_.reserve(names.size() + 1);
  for (const std::string& name : names) {
    starts_.push_back(text_.size());
    text_ += name;
    text_ += '\n';
  }
  starts_.push_back(text_.size());
}

void ReadConverter::convert(std::span<const AlignmentRecord> records, std::string_view name,
                            ConversionSummary& counts, std::string& text) {
  ++counts.reads;
  if (fragments_ != nullptr) {
    if (const auto length = uniquePairFragment(records, rules_.selection.minMapq))
      fragments_->add(*length);
  }
  selector_.select(records, rules_.selection, transcripts_);
  if (transcripts_.empty()) countWithoutTranscripts(records, counts);
  if (transcripts_.empty() && !rules_.keepUnaligned) return;
  ++counts.written;
  const auto firstWordEnd = std::find_if(name.begin(), name.end(), isWhiteSpace);
  text += '>';
  text.append(name.begin(), firstWordEnd);
  text += '\n';
  // The fragment rules keep some of two or more transcripts (never none), so the counts are
  // those of the read as it is now.
  const bool defer =
      transcripts_.size() > 1 && ((rules_.deferLoneMates && hasLoneMate(records)) ||
                                  (rules_.deferUnequalFragments && selector_.fragmentsDiffer()));
  if (defer) {
    text += kDeferredMark;
    // Each record's fields as decimal numbers, each after a space but the first, then a ';'.
    const auto number = [&text](long long value, char after) {
      // A long long takes at most 20 characters, sign included, so to_chars cannot run out of
      // room.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      text.append(digits, end);
      text += after;
    };
    // The order of these nine fields is a format shared with resolve, which reads them back by
    // index; change both together.
    for (const AlignmentRecord& r : records) {
      number(r.reference, ' ');
      number(r.mateReference, ' ');
      number(r.position, ' ');
      number(r.matePosition, ' ');
      number(r.end, ' ');
      number(r.flag, ' ');
      number(r.mapq, ' ');
      number(r.hasScore ? 1 : 0, ' ');
      number(r.score, ';');
    }
    text += '\n';
    return;
  }
  for (std::int32_t t : transcripts_) text += rules_.transcripts->line(t);
}

bool ReadConverter::hasLoneMate(std::span<const AlignmentRecord> records) const {
  for (const AlignmentRecord& r : records) {
    const bool counted = (r.flag & (BAM_FUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)) == 0 &&
                         r.reference >= 0 && r.mapq >= rules_.selection.minMapq;
    if (counted && (r.flag & BAM_FPAIRED) != 0 && (r.flag & BAM_FMUNMAP) != 0) return true;
  }
  return false;
}

// The rules of this converter must not defer the same read, or convert would write it out deferred
// again.
void ReadConverter::resolve(std::string_view record, std::string& text) {
  const std::size_t nameEnd = record.find('\n');
  deferred_.clear();
  // Skips the line feed and the mark: for a name line ">r1" nameEnd is 3 and the numbers start at
  // byte 5.
  const char* at = record.data() + nameEnd + 2;
  const char* const end = record.data() + record.size();
  while (at < end && *at != '\n') {
    AlignmentRecord r;
    long long values[9];
    for (long long& v : values) {
      const auto [next, error] = std::from_chars(at, end, v);
      at = next + 1;  // past the space or the ';'
      (void)error;
    }
    r.reference = static_cast<std::int32_t>(values[0]);
    r.mateReference = static_cast<std::int32_t>(values[1]);
    r.position = values[2];
    r.matePosition = values[3];
    r.end = values[4];
    r.flag = static_cast<std::uint16_t>(values[5]);
    r.mapq = static_cast<std::uint8_t>(values[6]);
    r.hasScore = values[7] != 0;
    r.score = values[8];
    deferred_.push_back(r);
  }
  // The read was counted when it was deferred, so this second pass tallies into a summary that is
  // dropped.
  ConversionSummary ignored;
  convert(deferred_, record.substr(1, nameEnd - 1), ignored, text);
}

// Relies on the selector's state from the select call just before, so it must run after it for the
// same read.
void ReadConverter::countWithoutTranscripts(std::span<const AlignmentRecord> records,
                                            ConversionSummary& counts) const {
  ++counts.withoutTranscripts;
  bool eligible = false, aboveMapq = false;
  for (const AlignmentRecord& r : records) {
    const bool counted = (r.flag & (BAM_FUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)) == 0;
    eligible = eligible || counted;
    aboveMapq = aboveMapq || (counted && r.mapq >= rules_.selection.minMapq);
  }
  // Exactly one reason is counted, the earliest that applies: with a minimum of 10, a read whose
  // one mapped record has quality 3 is eligible but not above it, and counts as lowMapq.
  ++(!eligible ? counts.unaligned : !aboveMapq ? counts.lowMapq : counts.unpairedMates);
  if (eligible && aboveMapq && selector_.mateMissing()) ++counts.mateMissing;
}

}  // namespace talvo::convert
