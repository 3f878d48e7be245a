#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/hit_records.hpp"
#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// Consecutive alignment records in input order, with their read names.
struct RecordBlock {
  std::vector<AlignmentRecord> records;
  std::vector<std::uint32_t> nameEnds;  // end of each record's name in `names`
  std::string names;

  void add(std::string_view name, const AlignmentRecord& record) {
    records.push_back(record);
    names.append(name);
    nameEnds.push_back(static_cast<std::uint32_t>(names.size()));
  }
  std::string_view name(std::size_t r) const {
    const std::size_t start = r == 0 ? 0 : nameEnds[r - 1];
    return std::string_view(names).substr(start, nameEnds[r] - start);
  }
  void clear() {
    records.clear();
    nameEnds.clear();
    names.clear();
  }
};

/// One read of a block: a run of consecutive records of one name.
struct ReadSpan {
  std::uint32_t first = 0;    // its first record in the block
  std::uint32_t count = 0;    // its records
  std::uint32_t textEnd = 0;  // end of its hit record in BlockHits::text (inner reads)
  std::uint64_t hash = 0;     // RecentNames::hashOf its name
};

/// What `convertBlock` makes of a block. Its first and last reads may go on in the blocks before
/// and after it, so only the reads between them, the inner reads, are converted here.
struct BlockHits {
  std::vector<ReadSpan> reads;
  std::string text;          // the hit records of the inner reads, in order
  ConversionSummary counts;  // of the inner reads; records are not counted
};

/// Splits `block` into its reads and converts the inner ones. Runs on any thread, with a
/// converter of its own.
void convertBlock(const RecordBlock& block, ReadConverter& converter, BlockHits& hits);

/// The records of `read` in `block`.
inline std::span<const AlignmentRecord> recordsOf(const RecordBlock& block, const ReadSpan& read) {
  return std::span<const AlignmentRecord>(block.records).subspan(read.first, read.count);
}

}  // namespace talvo::convert
