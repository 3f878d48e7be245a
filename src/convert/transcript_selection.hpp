#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvo::convert {

/// What the selection needs of one alignment record (SAM fields and the AS:i tag).
struct AlignmentRecord {
  std::int32_t reference = -1;      // RNAME as reference number; -1 for none
  std::int32_t mateReference = -1;  // RNEXT as reference number; -1 for none
  std::int64_t position = -1;       // POS, zero-based
  std::int64_t matePosition = -1;   // PNEXT, zero-based
  std::int64_t end = -1;            // one past the last reference base the record aligns to
  std::uint16_t flag = 0;
  std::uint8_t mapq = 0;
  bool hasScore = false;  // the record carries an integer AS tag
  std::int64_t score = 0;
};

/// The filters that decide which alignments of a read count.
struct SelectionRules {
  std::int64_t scoreDelta = 0;  // keep alignments whose score is at least the best minus this
  int minMapq = 0;              // ignore records whose mapping quality is lower
  // Above 0: an alignment of a lone read (single-end, or a mate whose partner is unmapped)
  // counts only where a fragment this long, from the read's 5' end on in its direction, fits on
  // the transcript, unless none of the read's kept alignments leaves that room.
  double loneFragmentLength = 0;
  std::span<const std::int64_t> referenceLengths{};  // by reference number, for that rule
  // When not empty: how likely a fragment of each length is (relative, by length from 0 on; a
  // length past the last is as likely as length 0). A proper pair whose fragment is less than
  // kLeastFragmentLikelihood times as likely as that of the read's likeliest pair is left out.
  std::span<const double> fragmentLikelihood{};
};

/// See SelectionRules::fragmentLikelihood.
inline constexpr double kLeastFragmentLikelihood = 0.01;

/// Chooses the transcripts of one read (or fragment) from all its alignment records.
/// Records that are unmapped, supplementary, failing quality checks or below the mapping
/// quality are ignored. An unpaired record, or a mate whose partner is unmapped, is one
/// alignment with its own score. Mates of a proper pair on one reference are joined into one
/// alignment, first mate with the second mate whose position and mate position mirror its own;
/// its score is the sum of the two. Other paired records (discordant pairs, mates without their
/// partner) count for nothing. Of the alignments, those whose score is at least the best score
/// minus `scoreDelta` are kept, and so are those without a score; then the fragment rules of
/// `fragmentLikelihood` and `loneFragmentLength`.
/// Holds buffers reused from read to read, so one selector serves one thread.
class TranscriptSelector {
 public:
  /// Replaces `transcripts` by the distinct reference numbers of the kept alignments of
  /// `records` (all of one read), in the order of their first record.
  void select(std::span<const AlignmentRecord> records, const SelectionRules& rules,
              std::vector<std::int32_t>& transcripts);

  /// Whether the records of the last read are those of one mate of a pair only, though one of
  /// them says that the other mate is mapped: the other mate's records are missing.
  bool mateMissing() const { return mateMissing_; }

  /// Whether the proper pairs kept for the last read have fragments of two or more lengths.
  bool fragmentsDiffer() const { return fragmentsDiffer_; }

 private:
  struct Alignment {
    std::int32_t order;  // index of its first record
    std::int32_t reference;
    bool hasScore;
    std::int64_t score;
    bool fits;              // a lone read's fragment fits; always true for a pair
    std::int64_t fragment;  // a proper pair's fragment length; 0 for a lone read or unknown
  };
  struct Mate {
    std::int32_t order;
    std::int32_t reference;
    std::int64_t position;
    std::int64_t matePosition;
    std::int64_t end;
    bool hasScore;
    std::int64_t score;
  };

  void collect(std::span<const AlignmentRecord> records, const SelectionRules& rules);
  void joinProperPairs();
  void keepBestScores(std::int64_t scoreDelta);
  void keepLikelyFragments(std::span<const double> likelihood);
  void keepFittingFragments();

  std::vector<Alignment> alignments_;  // the first alignmentCount_ are this read's
  std::size_t alignmentCount_ = 0;
  std::vector<Mate> firstMates_, secondMates_;
  std::vector<std::uint32_t> seenStamp_;  // by reference number: stamp of the last read listing it
  std::uint32_t stamp_ = 0;
  bool mateMissing_ = false;
  bool fragmentsDiffer_ = false;
};

}  // namespace talvo::convert
