/*
 * Reduces the alignment records of one read to a list of distinct reference numbers. Records are
 * first sorted into lone alignments and first and second mates; the mates are then joined into
 * pairs, and three filters narrow the shared alignment list by score, pair fragment likelihood and
 * lone fragment room. Each filter judges against what the one before it left, so their order
 * affects the result. Filtering moves the survivors to the front and lowers the count without
 * shrinking the buffer, so entries past the count are stale. Duplicate references are dropped
 * last, by per-read stamps.
 */
#include "convert/transcript_selection.hpp"

#include <htslib/sam.h>

#include <algorithm>
#include <span>
#include <tuple>

namespace talvo::convert {
namespace {

// Secondary alignments are not in this mask, so a read's alternative placements compete with its
// primary one.
constexpr std::uint16_t kIgnoredFlags = BAM_FUNMAP | BAM_FSUPPLEMENTARY | BAM_FQCFAIL;

bool isProperMate(const AlignmentRecord& record) {
  return (record.flag & BAM_FPROPER_PAIR) != 0 && (record.flag & BAM_FMUNMAP) == 0 &&
         record.mateReference == record.reference;
}

/// Whether the fragment of a lone read's alignment has the room that `rules` asks for.
bool fragmentFits(const AlignmentRecord& record, const SelectionRules& rules) {
  // A reference without a known length passes, as does every alignment when the rule is off. With
  // a required length of 200 on a transcript of 1000, a forward read at 850 has room 150 and
  // fails, while a reverse read ending at 850 fits.
  const auto reference = static_cast<std::size_t>(record.reference);
  if (rules.loneFragmentLength <= 0 || reference >= rules.referenceLengths.size()) return true;
  // A forward read starts its fragment, which runs on to the transcript's end; a reverse read
  // ends it, and the fragment runs back towards the transcript's start.
  const std::int64_t room = (record.flag & BAM_FREVERSE) != 0
                                ? record.end
                                : rules.referenceLengths[reference] - record.position;
  return static_cast<double>(room) >= rules.loneFragmentLength;
}

}  // namespace

void TranscriptSelector::collect(std::span<const AlignmentRecord> records,
                                 const SelectionRules& rules) {
  // A read has at most one alignment per record, so the buffer never grows below.
  if (alignments_.size() < records.size()) alignments_.resize(records.size());
  // Everything left by the previous read must be reset here, since the later steps append to these
  // lists.
  alignmentCount_ = 0;
  firstMates_.clear();
  secondMates_.clear();
  bool firstSeen = false, secondSeen = false, partnerMapped = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AlignmentRecord& r = records[i];
    // Noted before the filters below, so a mate whose records are all ignored, for low mapping
    // quality say, still counts as present.
    if ((r.flag & BAM_FPAIRED) != 0) {
      firstSeen = firstSeen || (r.flag & BAM_FREAD1) != 0;
      secondSeen = secondSeen || (r.flag & BAM_FREAD2) != 0;
      partnerMapped = partnerMapped || (r.flag & BAM_FMUNMAP) == 0;
    }
    if ((r.flag & kIgnoredFlags) != 0 || r.reference < 0 || r.mapq < rules.minMapq) continue;
    // The index counts ignored records too, so it gives the place in the caller's list.
    const std::int32_t order = static_cast<std::int32_t>(i);
    const bool paired = (r.flag & BAM_FPAIRED) != 0;
    if (!paired || (r.flag & BAM_FMUNMAP) != 0) {
      alignments_[alignmentCount_++] = {
          order, r.reference, r.hasScore, r.score, fragmentFits(r, rules), 0};
      continue;
    }
    if (!isProperMate(r)) continue;
    const Mate mate{order, r.reference, r.position, r.matePosition, r.end, r.hasScore, r.score};
    // A record with both mate bits set, or neither, goes into neither list.
    const std::uint16_t which = r.flag & (BAM_FREAD1 | BAM_FREAD2);
    if (which == BAM_FREAD1) firstMates_.push_back(mate);
    if (which == BAM_FREAD2) secondMates_.push_back(mate);
  }
  mateMissing_ = partnerMapped && firstSeen != secondSeen;
}

void TranscriptSelector::joinProperPairs() {
  if (firstMates_.empty() || secondMates_.empty()) return;
  // A first mate at (reference, p, q) pairs with a second mate at (reference, q, p): sort the
  // second mates by mirrored positions and merge.
  const auto firstKey = [](const Mate& m) {
    // The record order breaks ties, so duplicates at the same positions pair up first with first,
    // second with second; a surplus one finds no partner and is dropped.
    return std::tie(m.reference, m.position, m.matePosition, m.order);
  };
  const auto secondKey = [](const Mate& m) {
    return std::tie(m.reference, m.matePosition, m.position, m.order);
  };
  std::sort(firstMates_.begin(), firstMates_.end(),
            [&](const Mate& a, const Mate& b) { return firstKey(a) < firstKey(b); });
  std::sort(secondMates_.begin(), secondMates_.end(),
            [&](const Mate& a, const Mate& b) { return secondKey(a) < secondKey(b); });
  std::size_t i = 0, j = 0;
  while (i < firstMates_.size() && j < secondMates_.size()) {
    const Mate& a = firstMates_[i];
    const Mate& b = secondMates_[j];
    // The order is left out here, or mates that mirror each other would not compare equal. A first
    // mate at 100 with its mate at 250 meets a second mate at 250 with its mate at 100: both give
    // (100, 250).
    const auto left = std::tie(a.reference, a.position, a.matePosition);
    const auto right = std::tie(b.reference, b.matePosition, b.position);
    if (left < right) {
      ++i;
    } else if (right < left) {
      ++j;
    } else {
      // The fragment runs from the start of the leftmost mate to the end of the rightmost.
      const std::int64_t fragment =
          a.end >= 0 && b.end >= 0 ? std::max(a.end, b.end) - std::min(a.position, b.position) : 0;
      // With ends 200 and 350 and starts 100 and 250, the fragment is 350 - 100 = 250. If either
      // end is unknown it is 0, which exempts the pair from the likelihood filter.
      alignments_[alignmentCount_++] = {
          std::min(a.order, b.order), a.reference, a.hasScore && b.hasScore,
          a.score + b.score,          true,        std::max<std::int64_t>(0, fragment)};
      ++i;
      ++j;
    }
  }
}

void TranscriptSelector::keepBestScores(std::int64_t scoreDelta) {
  const auto begin = alignments_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(alignmentCount_);
  bool anyScore = false;
  std::int64_t best = 0;
  for (auto a = begin; a != end; ++a) {
    if (!a->hasScore) continue;
    // The first score replaces the initial 0, which would otherwise beat scores that are all
    // negative.
    best = anyScore ? std::max(best, a->score) : a->score;
    anyScore = true;
  }
  if (!anyScore) return;
  // With a best score of 200 and a delta of 10, 190 stays and 189 goes.
  const auto kept = std::remove_if(
      begin, end, [&](const Alignment& a) { return a.hasScore && a.score < best - scoreDelta; });
  alignmentCount_ = static_cast<std::size_t>(kept - begin);
}

void TranscriptSelector::keepLikelyFragments(std::span<const double> likelihood) {
  if (likelihood.empty()) return;
  const auto of = [&likelihood](const Alignment& a) {
    const auto length = static_cast<std::size_t>(a.fragment);
    return length < likelihood.size() ? likelihood[length] : likelihood[0];
  };
  const auto begin = alignments_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(alignmentCount_);
  double best = 0;
  for (auto a = begin; a != end; ++a)
    if (a->fragment > 0) best = std::max(best, of(*a));
  // Should every pair have likelihood 0, the threshold is 0 too and the strict comparison below
  // removes none.
  const double least = kLeastFragmentLikelihood * best;
  const auto kept = std::remove_if(
      begin, end, [&](const Alignment& a) { return a.fragment > 0 && of(a) < least; });
  alignmentCount_ = static_cast<std::size_t>(kept - begin);
}

void TranscriptSelector::keepFittingFragments() {
  const auto begin = alignments_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(alignmentCount_);
  const auto fits = [](const Alignment& a) { return a.fits; };
  // Pairs always fit, so one kept pair is enough to drop the lone alignments that do not.
  if (std::all_of(begin, end, fits) || std::none_of(begin, end, fits)) return;
  const auto kept = std::remove_if(begin, end, [](const Alignment& a) { return !a.fits; });
  alignmentCount_ = static_cast<std::size_t>(kept - begin);
}

void TranscriptSelector::select(std::span<const AlignmentRecord> records,
                                const SelectionRules& rules,
                                std::vector<std::int32_t>& transcripts) {
  transcripts.clear();
  collect(records, rules);
  joinProperPairs();
  keepBestScores(rules.scoreDelta);
  keepLikelyFragments(rules.fragmentLikelihood);
  keepFittingFragments();
  const auto begin = alignments_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(alignmentCount_);
  std::int64_t fragment = 0;
  fragmentsDiffer_ = false;
  // Lengths of 0 are skipped, so comparing each known length with the previous known one finds the
  // first difference.
  for (auto a = begin; a != end && !fragmentsDiffer_; ++a) {
    if (a->fragment == 0) continue;
    fragmentsDiffer_ = fragment != 0 && a->fragment != fragment;
    fragment = a->fragment;
  }
  // Pairs were appended after all lone alignments, so record order must be restored before
  // duplicates are dropped.
  std::sort(begin, end, [](const Alignment& a, const Alignment& b) { return a.order < b.order; });
  // Slots never listed hold 0, so a stamp of 0 would make them look already seen.
  if (++stamp_ == 0) {  // the stamps wrapped around: forget them all
    std::fill(seenStamp_.begin(), seenStamp_.end(), 0);
    stamp_ = 1;
  }
  for (auto a = begin; a != end; ++a) {
    const auto reference = static_cast<std::size_t>(a->reference);
    if (reference >= seenStamp_.size()) seenStamp_.resize(reference + 1, 0);
    if (seenStamp_[reference] == stamp_) continue;
    seenStamp_[reference] = stamp_;
    transcripts.push_back(a->reference);
  }
}

}  // namespace talvo::convert
