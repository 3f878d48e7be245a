/*
 * Measures fragment lengths from unambiguous read pairs and turns their counts into the statistics
 * of a learnt distribution. uniquePairFragment yields at most one length per read, and a
 * FragmentHistogram counts such lengths by index. FragmentCollector hands out separate histograms
 * under a mutex and later sums them into one. On that sum, prepare must run before
 * effectiveLength, while mean, sd and density work straight from the counts.
 */
#include "convert/fragment_lengths.hpp"

#include <htslib/sam.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace talvo::convert {

std::optional<std::int64_t> uniquePairFragment(std::span<const AlignmentRecord> records,
                                               int minMapq) {
  constexpr std::uint16_t kIgnored = BAM_FUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL;
  const AlignmentRecord* mates[2] = {nullptr, nullptr};
  int counted = 0;
  for (const AlignmentRecord& r : records) {
    // Records that do not count are skipped rather than failing the read, so a supplementary or
    // low-quality extra leaves a good pair usable.
    if ((r.flag & kIgnored) != 0 || r.reference < 0 || r.mapq < minMapq) continue;
    if (++counted > 2) return std::nullopt;
    const std::uint16_t which = r.flag & (BAM_FREAD1 | BAM_FREAD2);
    if ((r.flag & (BAM_FPAIRED | BAM_FPROPER_PAIR)) != (BAM_FPAIRED | BAM_FPROPER_PAIR) ||
        (r.flag & BAM_FMUNMAP) != 0 || (which != BAM_FREAD1 && which != BAM_FREAD2))
      return std::nullopt;
    const AlignmentRecord*& slot = mates[which == BAM_FREAD1 ? 0 : 1];
    if (slot != nullptr) return std::nullopt;
    slot = &r;
  }
  const AlignmentRecord* a = mates[0];
  const AlignmentRecord* b = mates[1];
  // A null slot means that fewer than two records counted, so this test must come before the
  // pointers are used.
  if (a == nullptr || b == nullptr || a->reference != b->reference ||
      a->mateReference != a->reference || b->mateReference != b->reference ||
      a->position != b->matePosition || b->position != a->matePosition || a->end < 0 || b->end < 0)
    return std::nullopt;
  // There is no + 1, so `end` is taken as one past the last base: mates at 100 to 175 and 250 to
  // 325 give 225.
  return std::max(a->end, b->end) - std::min(a->position, b->position);
}

void FragmentHistogram::add(const FragmentHistogram& other) {
  for (std::size_t l = 0; l < counts_.size(); ++l) counts_[l] += other.counts_[l];
}

std::int64_t FragmentHistogram::pairs() const {
  std::int64_t total = 0;
  for (const std::int64_t c : counts_) total += c;
  return total;
}

double FragmentHistogram::mean() const {
  double n = 0, sum = 0;
  for (std::size_t l = 1; l < counts_.size(); ++l) {
    n += static_cast<double>(counts_[l]);
    sum += static_cast<double>(counts_[l]) * static_cast<double>(l);
  }
  return n > 0 ? sum / n : 0;
}

double FragmentHistogram::sd() const {
  const double m = mean();
  double n = 0, squares = 0;
  for (std::size_t l = 1; l < counts_.size(); ++l) {
    const double d = static_cast<double>(l) - m;
    n += static_cast<double>(counts_[l]);
    squares += static_cast<double>(counts_[l]) * d * d;
  }
  return n > 0 ? std::sqrt(squares / n) : 0;
}

// Running sums let effectiveLength answer without a loop. They do not follow later calls of add,
// so run this again after the counts change.
void FragmentHistogram::prepare() {
  upTo_.assign(counts_.size(), 0);
  lengthsUpTo_.assign(counts_.size(), 0);
  for (std::size_t l = 1; l < counts_.size(); ++l) {
    upTo_[l] = upTo_[l - 1] + static_cast<double>(counts_[l]);
    lengthsUpTo_[l] =
        lengthsUpTo_[l - 1] + static_cast<double>(counts_[l]) * static_cast<double>(l);
  }
}

std::vector<double> FragmentHistogram::density() const {
  const double n = static_cast<double>(pairs());
  if (n == 0) return {};
  // The quartiles: the first lengths whose counts up to them reach a quarter and three quarters.
  double upTo = 0, lower = 0, upper = 0;
  for (std::size_t l = 1; l < counts_.size(); ++l) {
    const double before = upTo;
    upTo += static_cast<double>(counts_[l]);
    if (before < n / 4 && upTo >= n / 4) lower = static_cast<double>(l);
    if (before < 3 * n / 4 && upTo >= 3 * n / 4) upper = static_cast<double>(l);
  }
  // Quartiles that fall on one length would give a spread of 0, so the standard deviation stands
  // in for them. One count each at 100, 200, 300 and 400 gives quartiles 100 and 300, and the
  // smaller spread is the sd, about 111.8.
  const double spread = upper > lower ? std::min(sd(), (upper - lower) / 1.34) : sd();
  const double width = std::max(1.0, 0.9 * spread * std::pow(n, -0.2));
  const auto reach = static_cast<std::ptrdiff_t>(std::ceil(4 * width));
  std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
  for (std::ptrdiff_t k = -reach; k <= reach; ++k) {
    const double z = static_cast<double>(k) / width;
    kernel[static_cast<std::size_t>(k + reach)] = std::exp(-0.5 * z * z);
  }
  const auto size = static_cast<std::ptrdiff_t>(counts_.size());
  std::vector<double> smooth(counts_.size(), kDensityFloor * n);
  // The kernel peaks at 1 and is not normalised, so the curve holds relative weights that do not
  // sum to 1. Parts reaching past either end are dropped.
  for (std::ptrdiff_t l = 1; l < size; ++l) {
    const auto count = static_cast<double>(counts_[static_cast<std::size_t>(l)]);
    if (count == 0) continue;
    for (std::ptrdiff_t to = std::max<std::ptrdiff_t>(1, l - reach);
         to <= std::min(size - 1, l + reach); ++to)
      smooth[static_cast<std::size_t>(to)] +=
          count * kernel[static_cast<std::size_t>(to - l + reach)];
  }
  smooth[0] = kDensityFloor * n;
  return smooth;
}

std::int64_t FragmentHistogram::effectiveLength(std::int64_t length) const {
  if (length < 1) return 1;
  // Longer transcripts use the sums over all counts. With lengths 100, 100, 200 and 300 counted,
  // length 250 has a fitting mean of 133.3 and gives 118.
  const auto top = static_cast<std::size_t>(std::min(length, kMaxLearntFragment));
  if (upTo_[top] == 0) return 1;
  const double meanFitting = lengthsUpTo_[top] / upTo_[top];
  return std::max<std::int64_t>(1, std::llround(static_cast<double>(length) - meanFitting + 1.0));
}

FragmentHistogram& FragmentCollector::claim() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The histogram is held by pointer so that the returned reference stays valid when the vector
  // grows.
  histograms_.push_back(std::make_unique<FragmentHistogram>());
  return *histograms_.back();
}

FragmentHistogram FragmentCollector::total() const {
  // The lock guards the list, not the counts, so threads must have finished adding to their
  // histograms before this call.
  const std::lock_guard<std::mutex> lock(mutex_);
  FragmentHistogram sum;
  for (const auto& h : histograms_) sum.add(*h);
  return sum;
}

}  // namespace talvo::convert
