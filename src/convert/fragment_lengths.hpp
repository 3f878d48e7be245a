#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// The longest fragment that the learnt distribution holds; longer ones are left out of it.
inline constexpr std::int64_t kMaxLearntFragment = 4095;

/// The fragment length of a read that shows it without doubt: its only records that count
/// (mapped, primary or secondary, passing the quality checks, at least `minMapq`) are the two
/// mates of one proper pair on one transcript, each at the other's mate position. The length runs
/// from the start of the leftmost mate to the end of the rightmost. Nothing for any other read.
std::optional<std::int64_t> uniquePairFragment(std::span<const AlignmentRecord> records,
                                               int minMapq);

/// The floor of FragmentHistogram::density, relative to the number of fragments counted.
inline constexpr double kDensityFloor = 1e-9;

/// Counts of fragment lengths 1 to kMaxLearntFragment.
class FragmentHistogram {
 public:
  FragmentHistogram() : counts_(kMaxLearntFragment + 1, 0) {}
  void add(std::int64_t length) {
    if (length >= 1 && length <= kMaxLearntFragment) ++counts_[static_cast<std::size_t>(length)];
  }
  void add(const FragmentHistogram& other);
  /// The number of fragments counted.
  std::int64_t pairs() const;
  double mean() const;
  /// The standard deviation of the lengths counted (divided by their number).
  double sd() const;
  /// length + 1 - E[l | l <= length] for the lengths l counted, rounded to the nearest whole
  /// number and at least 1; 1 when none of them fits. Call `prepare` first.
  std::int64_t effectiveLength(std::int64_t length) const;
  /// Sums the counts up for effectiveLength.
  void prepare();
  /// The lengths counted as a smooth curve, by length from 0 to kMaxLearntFragment: the counts
  /// spread by a normal kernel whose width follows Silverman's rule (0.9 min(sd, IQR / 1.34)
  /// n^-1/5, at least one base), plus a floor of kDensityFloor times the pairs, so that lengths
  /// far from all those counted are alike, and unlikely, rather than impossible. Empty when
  /// nothing was counted.
  std::vector<double> density() const;

 private:
  std::vector<std::int64_t> counts_;        // by length
  std::vector<double> upTo_, lengthsUpTo_;  // sums of the counts and of the lengths up to each
};

/// The histograms of the threads of one conversion: each ReadConverter claims one of its own.
class FragmentCollector {
 public:
  FragmentHistogram& claim();
  /// All histograms claimed, added up.
  FragmentHistogram total() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FragmentHistogram>> histograms_;
};

}  // namespace talvo::convert
