#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/hit_records.hpp"
#include "convert/hits_output.hpp"
#include "convert/recent_names.hpp"
#include "convert/record_blocks.hpp"

namespace talvo::convert {

/// Takes the blocks of a conversion in input order, on one thread: joins each read that goes on
/// from one block into the next, checks that the records of every read are together, writes the
/// hit records in input order and adds up the counts. The result is that of taking the records
/// one by one: the same file, the same counts and the same first error.
class BlockJoiner {
 public:
  /// `where(n)` names the place of record `n` (from 1) in messages.
  BlockJoiner(const HitRules& rules, HitsOutput& output,
              std::function<std::string(std::int64_t)> where);

  /// Takes the next block and what `convertBlock` made of it. Its last read stays open until
  /// the next block or `finish` shows that it has ended. Throws InputError when a read that
  /// ended appears again after other reads.
  void take(const RecordBlock& block, const BlockHits& hits);
  /// The input ended cleanly after the blocks taken: ends the open read.
  void finish();
  const ConversionSummary& summary() const { return summary_; }

 private:
  void openRead(const RecordBlock& block, const ReadSpan& read);
  void closeOpenRead();
  void takeInnerReads(const RecordBlock& block, const BlockHits& hits);
  [[noreturn]] void appearsAgain(std::string_view name, std::int64_t firstRecord) const;

  HitsOutput& output_;
  std::function<std::string(std::int64_t)> where_;
  ReadConverter converter_;  // for the reads that go on from one block into the next
  RecentNames recent_;
  ConversionSummary summary_;
  std::int64_t recordsBefore_ = 0;  // in the blocks taken before
  // The open read: the last read of the blocks taken so far.
  bool open_ = false;
  std::string openName_;
  std::vector<AlignmentRecord> openRecords_;
  std::uint64_t openHash_ = 0;
  std::int64_t openStart_ = 0;  // number of its first record
  std::string text_;            // its hit record
};

}  // namespace talvo::convert
