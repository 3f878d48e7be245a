#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <span>
#include <vector>

#include "input/hits_reader.hpp"
#include "input/sparse_matrix.hpp"
#include "input/transcript_index.hpp"

namespace talvo {

/// What reading leaves: `M` (combinations by transcripts), `CombinationCounts` and `TotalReads`.
struct ReadCombinations {
  CsrMatrix M;
  std::vector<std::int32_t> counts;
  std::int32_t totalReads = 0;
};

/// Everything the estimators read. Built once after reading; only `mu` is written later.
struct EstimationInput {
  CsrMatrix M;                        // nC x nT
  CsrMatrix MT;                       // nT x nC
  std::vector<std::int32_t> counts;   // CombinationCounts, n_k
  std::vector<std::int32_t> sizes;    // CombinationSizes, c_k
  std::vector<double> scaledLengths;  // ScaledLengths, L_t
  std::int32_t totalReads = 0;

  std::int32_t nC() const { return static_cast<std::int32_t>(counts.size()); }
  std::int32_t nT() const { return static_cast<std::int32_t>(scaledLengths.size()); }
};

/// The combination counter: numbers the distinct transcript combinations in order of first sight,
/// counts their reads and appends each new combination as a row of M. `CombinationIndex` is an
/// open-addressing table of combination numbers that compares the rows stored in M itself.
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

  /// Trims M to nC rows and nT columns, frees the index and hands over what was counted.
  /// The counter is empty afterwards.
  ReadCombinations finishReading(std::int32_t nT);

  std::int32_t nC() const { return static_cast<std::int32_t>(counted_.counts.size()); }
  const CsrMatrix& M() const { return counted_.M; }

  /// Bytes of heap memory held by `CombinationIndex` (M and the counts not included).
  std::size_t indexBytes() const;

 private:
  /// One cell of the index: a combination number (-1 when free) and the upper half of the hash
  /// of its transcript list.
  struct Slot {
    std::uint32_t tag = 0;
    std::int32_t number = -1;
  };

  /// The cell that holds `combination`, or the free cell where it belongs.
  std::size_t probe(std::span<const std::int32_t> combination, std::uint64_t hash) const;
  /// Numbers a new combination, writes the progress line and appends its row of M.
  std::int32_t addCombination(std::span<const std::int32_t> combination, std::int32_t nT,
                              std::size_t cell, std::uint64_t hash);
  /// Doubles the index, rehashing the rows of M.
  void growIndex();

  std::ostream& progress_;
  std::int32_t maxReads_;
  ReadCombinations counted_;
  std::vector<Slot> slots_;  // linear probing, at most half full, size a power of two
};

/// `CombinationSizes`: the number of stored entries of each row of M.
std::vector<std::int32_t> combinationSizes(const CsrMatrix& M);

/// `ScaledLengths`: length x TotalReads / 1e9 per transcript, in transcript-number order.
/// Throws InputError for the first transcript whose value is 0.0 (no catalogue entry, or length 0)
/// or whose length is negative.
std::vector<double> scaledLengths(const TranscriptCatalogue& catalogue,
                                  const TranscriptIndex& index, std::int32_t totalReads);

}  // namespace talvo
