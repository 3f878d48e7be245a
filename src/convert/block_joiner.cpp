/*
 * Stitches converted blocks back into one stream of reads. The first and last read of a block may
 * go on in its neighbours, so their records are gathered in the open read and converted here,
 * while the text of the reads between them is written as it came. A read's name enters the table
 * of recent names only once the read has ended.
 */
#include "convert/block_joiner.hpp"

#include <utility>

#include "common/error.hpp"

namespace talvo::convert {

BlockJoiner::BlockJoiner(const HitRules& rules, HitsOutput& output,
                         std::function<std::string(std::int64_t)> where)
    : output_(output), where_(std::move(where)), converter_(rules) {}

void BlockJoiner::take(const RecordBlock& block, const BlockHits& hits) {
  if (!hits.reads.empty()) {
    const ReadSpan& first = hits.reads.front();
    if (open_ && block.name(first.first) == openName_) {
      const auto records = recordsOf(block, first);
      openRecords_.insert(openRecords_.end(), records.begin(), records.end());
    } else {
      if (open_) closeOpenRead();
      openRead(block, first);
    }
    // A second read proves that the first has ended. With reads A, B, C and A open, A is closed,
    // B's text is written and C becomes the open read, which keeps input order.
    if (hits.reads.size() > 1) {
      closeOpenRead();
      takeInnerReads(block, hits);
      openRead(block, hits.reads.back());
    }
  }
  // Advanced last, because the record numbers worked out above count from the start of this block.
  recordsBefore_ += static_cast<std::int64_t>(block.records.size());
  summary_.records += static_cast<std::int64_t>(block.records.size());
}

void BlockJoiner::finish() {
  if (open_) closeOpenRead();
}

void BlockJoiner::openRead(const RecordBlock& block, const ReadSpan& read) {
  open_ = true;
  // Name and records are copied, since the caller may clear the block before the read ends.
  openName_.assign(block.name(read.first));
  const auto records = recordsOf(block, read);
  openRecords_.assign(records.begin(), records.end());
  openHash_ = read.hash;
  // Records count from 1: after 4096 earlier records, a read at index 0 starts at record 4097.
  openStart_ = recordsBefore_ + read.first + 1;
}

void BlockJoiner::closeOpenRead() {
  // Checked before converting, so a repeated read adds neither text nor counts.
  if (!recent_.insert(openName_, openHash_)) appearsAgain(openName_, openStart_);
  text_.clear();
  converter_.convert(openRecords_, openName_, summary_, text_);
  output_.writeRecords(text_);
  open_ = false;
}

void BlockJoiner::takeInnerReads(const RecordBlock& block, const BlockHits& hits) {
  // The name table's slots of a read are loaded a few reads ahead of its check.
  constexpr std::size_t kAhead = 4;
  const std::size_t last = hits.reads.size() - 1;
  for (std::size_t i = 1; i < last; ++i) {
    // With `last` 10, i = 1 prefetches for read 5, and from i = 6 on nothing is left to prefetch.
    if (i + kAhead < last) recent_.prefetch(hits.reads[i + kAhead].hash);
    const ReadSpan& read = hits.reads[i];
    const std::string_view name = block.name(read.first);
    if (recent_.insert(name, read.hash)) continue;
    // The reads before it are written, as they would be one by one.
    output_.writeRecords(std::string_view(hits.text).substr(0, hits.reads[i - 1].textEnd));
    appearsAgain(name, recordsBefore_ + read.first + 1);
  }
  output_.writeRecords(hits.text);
  addCounts(summary_, hits.counts);
}

void BlockJoiner::appearsAgain(std::string_view name, std::int64_t firstRecord) const {
  throw InputError("talvo-hits: " + where_(firstRecord) + ": read '" + std::string(name) +
                   "' appears again after other reads; the records of a read must be together, "
                   "so group them by read name first (samtools sort -n or samtools collate)\n");
}

}  // namespace talvo::convert
