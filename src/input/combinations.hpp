#pragma once

#include <cstdint>
#include <iosfwd>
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
  CsrMatrix M;                          // nC x nT
  CsrMatrix MT;                         // nT x nC
  std::vector<std::int32_t> counts;     // CombinationCounts, n_k
  std::vector<std::int32_t> sizes;      // CombinationSizes, c_k
  std::vector<double> scaledLengths;    // ScaledLengths, L_t
  std::int32_t totalReads = 0;

  std::int32_t nC() const { return static_cast<std::int32_t>(counts.size()); }
  std::int32_t nT() const { return static_cast<std::int32_t>(scaledLengths.size()); }
};

/// The combination counter: numbers the distinct transcript combinations in order of first sight,
/// counts their reads and appends each new combination as a row of M.
class CombinationCounter {
 public:
  explicit CombinationCounter(std::ostream& progress);

  /// Adds one read: its distinct transcript numbers in ascending order, and the current nT.
  /// A new combination writes the "Found ... transcript combinations.\r" progress line.
  /// Throws InputError when a count would pass 2^31 - 1.
  void addRead(std::span<const std::int32_t> combination, std::int32_t nT);

  /// Trims M to nC rows and nT columns and hands over what was counted.
  ReadCombinations finishReading(std::int32_t nT);

  std::int32_t nC() const;
  const CsrMatrix& M() const;

 private:
  struct Impl;
  std::ostream& progress_;
  ReadCombinations counted_;
  std::vector<std::int32_t> slots_;  // open-addressing index of combination numbers by content
  std::vector<std::uint64_t> hashes_;
};

/// `CombinationSizes`: the number of stored entries of each row of M.
std::vector<std::int32_t> combinationSizes(const CsrMatrix& M);

/// `ScaledLengths`: length x TotalReads / 1e9 per transcript, in transcript-number order.
/// Throws InputError for the first transcript whose value is 0.0 (no catalogue entry, or length 0)
/// or whose length is negative.
std::vector<double> scaledLengths(const TranscriptCatalogue& catalogue,
                                  const TranscriptIndex& index, std::int32_t totalReads);

}  // namespace talvo
