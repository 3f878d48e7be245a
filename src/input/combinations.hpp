#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "input/hits_reader.hpp"
#include "input/open_table.hpp"
#include "input/sparse_matrix.hpp"
#include "input/transcript_index.hpp"

namespace talvo {

/// What reading leaves: `M` (combinations by transcripts), `CombinationCounts` and `TotalReads`.
struct ReadCombinations {
  CsrMatrix M;
  std::vector<std::int32_t> counts;
  std::int32_t totalReads = 0;
};

/// The combination counter: numbers the distinct transcript combinations in order of first sight,
/// counts their reads and appends each new combination as a row of M. `CombinationIndex` is an
/// open-addressing table of combination numbers that compares the rows stored in M itself.
///
/// Combinations of one transcript, the most common kind, are found through a vector indexed by
/// the transcript number instead of the table.
///
/// Reads wait in a short queue before they are counted, so that the memory holding a read's
/// table cell and row is being fetched while the reads before it are counted. Everything that
/// shows the counts (nC, M, finishReading) counts the waiting reads first; only the progress
/// lines come out a few reads late. The queue pays where the index outgrows the caches: it saves
/// a tenth of the input phase on 20 million reads, nothing on 2 million (bench/input_bench).
class CombinationCounter {
 public:
  /// Writes its progress lines to `progress`; refuses more than `maxReads` reads.
  explicit CombinationCounter(std::ostream& progress,
                              std::int32_t maxReads = std::numeric_limits<std::int32_t>::max());

  /// Adds one read: its distinct transcript numbers in ascending order, and the current nT.
  /// A new combination writes the "Found ... transcript combinations.\r" progress line (not
  /// flushed) and may double M's nominal rows or columns. Throws InputError when the reads
  /// would pass `maxReads` (2^31 - 1 by default); since every combination has a read, nC
  /// cannot pass it either.
  void addRead(std::span<const std::int32_t> combination, std::int32_t nT);

  /// addRead with the read counted at once, returning the number of its combination. Its
  /// progress line still comes out when addRead's would: after kQueueLength more reads, or at
  /// flush.
  std::int32_t addCountedRead(std::span<const std::int32_t> combination, std::int32_t nT);
  /// One more read of combination number k, which addCountedRead gave.
  void addReadOf(std::int32_t k);

  /// Trims M to nC rows and nT columns, frees the index and hands over what was counted.
  /// The counter is empty afterwards.
  ReadCombinations finishReading(std::int32_t nT);

  /// Counts the reads still waiting, writing their progress lines. Call it after the last read
  /// before writing anything else to the progress stream.
  void flush();

  /// nC: the number of combinations so far.
  std::int32_t nC();
  /// M as it stands.
  const CsrMatrix& M();

  /// Bytes of heap memory held by `CombinationIndex` and the queue (M and the counts not
  /// included).
  std::size_t indexBytes() const;

 private:
  /// One cell of the index: a combination number (-1 when free), where its row starts in M's
  /// entries, and a tag made of the upper hash bits and, in its low byte, the combination's size
  /// (255 for 255 or more), so that a matching tag leaves one array to compare.
  struct Slot {
    std::uint64_t rowStart = 0;
    std::uint32_t tag = 0;
    std::int32_t number = -1;
  };

  /// A read waiting to be counted; short combinations are held in place.
  struct QueuedRead {
    static constexpr std::size_t kInline = 12;
    std::int32_t inlineNumbers[kInline];
    std::vector<std::int32_t> longer;  // a longer combination; its capacity is reused
    std::size_t size = 0;
    std::uint64_t hash = 0;
    std::int32_t nT = 0;

    void assign(std::span<const std::int32_t> combination) {
      size = combination.size();
      if (size > kInline) {
        longer.assign(combination.begin(), combination.end());
      } else {
        for (std::size_t i = 0; i < size; ++i) inlineNumbers[i] = combination[i];
      }
    }
    std::span<const std::int32_t> combination() const {
      return {size > kInline ? longer.data() : inlineNumbers, size};
    }
  };
  static constexpr std::size_t kQueueLength = 32;
  /// A progress line of addCountedRead's, held until the read it came with would be counted.
  struct HeldLine {
    std::int32_t read;  // the reads added when it came
    std::int32_t nT;
    std::int32_t nC;
  };
  static constexpr std::size_t kNoCell = ~std::size_t{0};

  /// The cell that holds `combination`, or the free cell where it belongs.
  std::size_t probe(std::span<const std::int32_t> combination, std::uint64_t hash) const;
  /// Asks for the memory of the row and the count that `read` most likely finds.
  void prefetchRow(const QueuedRead& read) const;
  /// Refuses a read past maxReads_, else counts it among those added, writing the held lines
  /// that are due.
  void admitRead();
  /// Counts the reads still waiting; the held lines stay held.
  void countQueued();
  /// Writes the held lines of reads up to number `read`.
  void writeHeldLines(std::int32_t read);
  /// Counts one read.
  void count(const QueuedRead& read);
  /// The number of `combination`, of hash `hash` unless it has one transcript, numbering it
  /// when new.
  std::int32_t numberOf(std::span<const std::int32_t> combination, std::uint64_t hash,
                        std::int32_t nT);
  /// The number of combination {t}, numbering it when new.
  std::int32_t findOrAddSingle(std::int32_t t, std::int32_t nT);
  /// Numbers a new combination, writes the progress line and appends its row of M; records it
  /// in `cell` of the table unless that is kNoCell.
  std::int32_t addCombination(std::span<const std::int32_t> combination, std::int32_t nT,
                              std::size_t cell, std::uint64_t hash);

  std::ostream& progress_;
  std::int32_t maxReads_;
  std::int32_t readsAdded_ = 0;
  ReadCombinations counted_;
  // At most 70% full; growing rehashes the rows of M.
  OpenTable<Slot, 7> slots_;
  std::vector<std::int32_t> singles_;  // combination number of {t}, or -1; only those are here
  std::vector<QueuedRead> queue_;      // a ring of kQueueLength reads
  std::size_t queueFront_ = 0;
  std::size_t queued_ = 0;
  bool holdLines_ = false;  // addCountedRead is at work
  std::vector<HeldLine> heldLines_;
  std::size_t heldFront_ = 0;
};

/// Reads every hit record of `file` (readHitRecords; with `threads` above 1,
/// readHitRecordsOnThreads, which gives the same) into `index` and `counter`, and counts every
/// read before it returns, so that all progress lines have been written.
void countHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                     CombinationCounter& counter, unsigned threads = 1);

/// `CombinationSizes`: the number of stored entries of each row of M.
std::vector<std::int32_t> combinationSizes(const CsrMatrix& M);

/// `ScaledLengths`: length x TotalReads / 1e9 per transcript, in transcript-number order.
/// Throws InputError for the first transcript whose value is 0.0 (no catalogue entry, or length 0)
/// or whose length is negative.
std::vector<double> scaledLengths(const TranscriptCatalogue& catalogue,
                                  const TranscriptIndex& index, std::int32_t totalReads);

}  // namespace talvo
