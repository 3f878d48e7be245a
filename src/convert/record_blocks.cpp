/*
 * Groups a block's consecutive records into reads by name, then converts all but the first and
 * last read, noting where the text of each ends.
 */
#include "convert/record_blocks.hpp"

#include "convert/recent_names.hpp"

namespace talvo::convert {

void convertBlock(const RecordBlock& block, ReadConverter& converter, BlockHits& hits) {
  hits.reads.clear();
  hits.text.clear();
  hits.counts = ConversionSummary{};
  std::string_view previous;
  for (std::size_t r = 0; r < block.records.size(); ++r) {
    const std::string_view name = block.name(r);
    // Testing r == 0 opens a read even when the first name is empty, so back() below has an
    // element.
    if (r == 0 || name != previous) {
      hits.reads.push_back({static_cast<std::uint32_t>(r), 0, 0, RecentNames::hashOf(name)});
      previous = name;
    }
    ++hits.reads.back().count;
  }
  // Writing i + 1 on the left avoids wrapping below zero when there are no reads.
  for (std::size_t i = 1; i + 1 < hits.reads.size(); ++i) {
    ReadSpan& read = hits.reads[i];
    converter.convert(recordsOf(block, read), block.name(read.first), hits.counts, hits.text);
    read.textEnd = static_cast<std::uint32_t>(hits.text.size());
  }
}

}  // namespace talvo::convert
