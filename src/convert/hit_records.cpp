#include "convert/hit_records.hpp"

#include <htslib/sam.h>

#include <algorithm>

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
  for (std::int32_t t : transcripts_) text += rules_.transcripts->line(t);
}

void ReadConverter::countWithoutTranscripts(std::span<const AlignmentRecord> records,
                                            ConversionSummary& counts) const {
  ++counts.withoutTranscripts;
  bool eligible = false, aboveMapq = false;
  for (const AlignmentRecord& r : records) {
    const bool counted = (r.flag & (BAM_FUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL)) == 0;
    eligible = eligible || counted;
    aboveMapq = aboveMapq || (counted && r.mapq >= rules_.selection.minMapq);
  }
  ++(!eligible ? counts.unaligned : !aboveMapq ? counts.lowMapq : counts.unpairedMates);
  if (eligible && aboveMapq && selector_.mateMissing()) ++counts.mateMissing;
}

}  // namespace talvo::convert
