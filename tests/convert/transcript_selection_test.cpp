/*
 * Feeds hand-built alignment records of one read at a time to TranscriptSelector::select and
 * compares the reference numbers it writes, order included, with those worked out by hand. The
 * helpers build the records: single() is the base, mate() and lone() override its positions, and
 * pairOf() makes both mates of a proper pair for joined() to string together. The tests run tables
 * of cases through one selector, so state left over from the read before would show up as a wrong
 * result. fragmentsDiffer() and mateMissing() are asked right after the select() call that they
 * tell about.
 */
#include "convert/transcript_selection.hpp"

#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using talvo::convert::AlignmentRecord;
using talvo::convert::SelectionRules;
using talvo::convert::TranscriptSelector;

// Neither constant carries a strand bit. The tests that use them plainly join mates by flags and
// positions, and pairOf() adds BAM_FREVERSE to the right-hand mate itself.
constexpr uint16_t kFirst = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREAD1;
constexpr uint16_t kSecond = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREAD2;

// Passing {} as the score stands for a record without an AS tag. The field `end` is not set here,
// so a test that depends on the room or the fragment length must set it afterwards, as lone() and
// pairOf() do.
AlignmentRecord single(int32_t reference, std::optional<int64_t> score, uint16_t flag = 0,
                       uint8_t mapq = 30) {
  AlignmentRecord r;
  r.reference = reference;
  r.position = 100;
  r.flag = flag;
  r.mapq = mapq;
  // Keeps a missing score apart from a real score of 0, since both leave 0 in `score`.
  r.hasScore = score.has_value();
  r.score = score.value_or(0);
  return r;
}

/// A mate at `position` whose partner is at `matePosition` on `mateReference`.
AlignmentRecord mate(uint16_t flag, int32_t reference, int64_t position, int64_t matePosition,
                     std::optional<int64_t> score, int32_t mateReference = -2, uint8_t mapq = 30) {
  AlignmentRecord r = single(reference, score, flag, mapq);
  r.position = position;
  r.matePosition = matePosition;
  // -2 means "the same reference as this mate". -1 could not serve, as the tests use it as the
  // reference of unaligned records. A case that only wants to change the mapping quality passes -2
  // to reach the last parameter.
  r.mateReference = mateReference == -2 ? reference : mateReference;
  return r;
}

// Scores are compared with the best of the read: with a best of -2 and a delta of 8, -10 stays and
// -11 goes. A proper pair is scored as a whole, so mates of -1 and -1 give -2 and beat mates of -3
// and 0, which give -3, although one of the latter has the best single score. With a delta of 1
// the second pair is kept too.
TEST(TranscriptSelection, AppliesThePairAndScoreRules) {
  struct Case {
    const char* name;
    std::vector<AlignmentRecord> records;
    SelectionRules rules;
    // Expected references in the order of their first counted record, not in numeric order.
    std::vector<int32_t> transcripts;
  };
  const Case cases[] = {
      {"best score only, first-seen order, each transcript once",
       {single(2, -2), single(0, -2), single(1, -10), single(2, -2)},
       {},
       {2, 0}},
      {"score delta keeps the worse alignment",
       {single(2, -2), single(0, -2), single(1, -10)},
       {.scoreDelta = 8},
       {2, 0, 1}},
      {"a score just outside the delta is dropped",
       {single(2, -2), single(1, -11)},
       {.scoreDelta = 8},
       {2}},
      {"no AS tags: every alignment", {single(3, {}), single(1, {}), single(3, {})}, {}, {3, 1}},
      {"alignments without AS are kept beside scored ones",
       {single(0, 0), single(1, {}), single(2, -5)},
       {},
       {0, 1}},
      {"unmapped, supplementary and QC-failed records are ignored",
       {single(0, 0, BAM_FUNMAP), single(1, 0, BAM_FSUPPLEMENTARY), single(2, 0, BAM_FQCFAIL),
        single(3, -9, BAM_FSECONDARY)},
       {},
       {3}},
      {"records below the mapping quality are ignored, also for the best score",
       {single(0, 0, 0, 3), single(1, -4, BAM_FSECONDARY, 20)},
       {.minMapq = 10},
       {1}},
      {"unaligned read", {single(-1, {}, BAM_FUNMAP)}, {}, {}},
      {"proper pairs scored by the sum of their mates",
       {mate(kFirst, 0, 10, 30, -1), mate(kSecond, 0, 30, 10, -1), mate(kSecond, 1, 30, 10, -3),
        mate(kFirst, 1, 10, 30, 0)},
       {},
       {0}},
      {"pair order is its first record; delta 1 keeps the pair scoring -3",
       {mate(kSecond, 1, 30, 10, -3), mate(kFirst, 0, 10, 30, -1), mate(kSecond, 0, 30, 10, -1),
        mate(kFirst, 1, 10, 30, 0)},
       {.scoreDelta = 1},
       {1, 0}},
      {"mates join by mirrored positions, not by order",
       {mate(kFirst, 0, 10, 50, 0), mate(kFirst, 1, 10, 30, 0), mate(kSecond, 1, 30, 10, 0),
        mate(kSecond, 0, 50, 10, 0)},
       {},
       {0, 1}},
      {"a mate without its partner counts for nothing",
       {mate(kFirst, 0, 10, 30, 0), mate(kSecond, 0, 31, 10, 0), mate(kFirst, 1, 10, 30, -1),
        mate(kSecond, 1, 30, 10, -1, -2, 0)},
       {.minMapq = 5},
       {}},
      {"a mate whose partner is unmapped counts alone",
       {mate(BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1, 2, 10, 10, -4),
        mate(BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY, 3, 40, 40, -4),
        mate(BAM_FPAIRED | BAM_FUNMAP | BAM_FREAD2, 2, 10, 10, {})},
       {},
       {2, 3}},
      {"discordant mates count for nothing",
       {mate(BAM_FPAIRED | BAM_FREAD1, 0, 10, 30, 0), mate(BAM_FPAIRED | BAM_FREAD2, 0, 30, 10, 0),
        mate(kFirst, 0, 10, 30, 0, 1), mate(kSecond, 1, 30, 10, 0, 0)},
       {},
       {}},
  };
  TranscriptSelector selector;
  // Starts with a value that no case expects, so a select() that appended to the list instead of
  // replacing it would fail on the first case.
  std::vector<int32_t> transcripts = {99};
  for (const Case& c : cases) {
    selector.select(c.records, c.rules, transcripts);
    EXPECT_EQ(transcripts, c.transcripts) << c.name;
  }
}

/// A lone read's alignment from `position` up to `end` (one past its last base).
AlignmentRecord lone(int32_t reference, int64_t position, int64_t end, uint16_t flag = 0,
                     std::optional<int64_t> score = 0) {
  // Sets `end` as well as `position`, because the room of a reverse read is measured up to its end
  // and that of a forward read from its start.
  AlignmentRecord r = single(reference, score, flag);
  r.position = position;
  r.end = end;
  return r;
}

// References 0, 1 and 2 are 300, 150 and 1000 bases long; fragments of 200 bases. A forward
// read has room from its start to the reference's end, a reverse read from the reference's
// start to its end.
TEST(TranscriptSelection, CountsALoneReadWhereItsFragmentFits) {
  const std::vector<int64_t> lengths = {300, 150, 1000};
  // Worked numbers for the cases: a forward read at 50 on reference 0 has 300 - 50 = 250 bases and
  // fits, one at 850 on reference 2 has 1000 - 850 = 150 and does not, and a reverse read ending
  // at 180 has 180 and does not.
  const SelectionRules rules{.loneFragmentLength = 200, .referenceLengths = lengths};
  struct Case {
    const char* name;
    std::vector<AlignmentRecord> records;
    std::vector<int32_t> transcripts;
    // Expected result under default rules, which shows whether the room rule or something else,
    // such as the score, decided the case.
    std::vector<int32_t> withoutRule;
  };
  const Case cases[] = {
      {"forward: 250 bases of room, not 150", {lone(1, 0, 100), lone(0, 50, 150)}, {0}, {1, 0}},
      {"forward: room of exactly the fragment fits",
       {lone(0, 100, 200), lone(2, 850, 950)},
       {0},
       {0, 2}},
      {"reverse: room up to the read's end",
       {lone(0, 80, 180, BAM_FREVERSE), lone(2, 300, 400, BAM_FREVERSE)},
       {2},
       {0, 2}},
      {"reverse: the read's own bases are room too",
       {lone(0, 150, 250, BAM_FREVERSE), lone(1, 0, 100)},
       {0},
       {0, 1}},
      {"reverse read near a transcript's end fits; forward read there does not",
       {lone(0, 200, 300, BAM_FREVERSE), lone(2, 900, 1000)},
       {0},
       {0, 2}},
      {"no alignment fits: all count", {lone(1, 0, 100), lone(0, 150, 250)}, {1, 0}, {1, 0}},
      {"the best score first, then the room",
       {lone(1, 0, 100, 0, 0), lone(2, 10, 110, 0, -3)},
       {1},
       {1}},
      {"a mate whose partner is unmapped is a lone read",
       {lone(1, 0, 100, BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1),
        lone(2, 10, 110, BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY)},
       {2},
       {1, 2}},
      {"a proper pair's fragment is seen: it counts however short the transcript",
       {mate(kFirst, 1, 0, 50, 0), mate(kSecond, 1, 50, 0, 0), mate(kFirst, 2, 10, 60, 0),
        mate(kSecond, 2, 60, 10, 0)},
       {1, 2},
       {1, 2}},
  };
  TranscriptSelector selector;
  std::vector<int32_t> transcripts;
  for (const Case& c : cases) {
    selector.select(c.records, rules, transcripts);
    EXPECT_EQ(transcripts, c.transcripts) << c.name;
    // The same records under default rules: the fragment length of the call before must not linger
    // in the selector.
    selector.select(c.records, {}, transcripts);
    EXPECT_EQ(transcripts, c.withoutRule) << c.name << ", without the rule";
  }
}

/// The two mates, of 50 bases each, of a proper pair on `reference` whose fragment starts at
/// `start` and is `fragment` bases long.
std::vector<AlignmentRecord> pairOf(int32_t reference, int64_t start, int64_t fragment,
                                    std::optional<int64_t> score = 0) {
  // The right mate ends where the fragment ends: with start 10 and fragment 260 it covers 220 up
  // to 270, and 270 - 10 is 260 again.
  const int64_t right = start + fragment - 50;
  AlignmentRecord first = mate(kFirst, reference, start, right, score);
  // Positions mirror those of the first mate, which is what lets the selector join the two. Both
  // mates carry the full `score`, so the pair counts twice that: -9 here makes a pair of -18.
  AlignmentRecord second = mate(kSecond | BAM_FREVERSE, reference, right, start, score);
  first.end = start + 50;
  second.end = right + 50;
  return {first, second};
}

// Keeps the order of the parts, which matters because the expected transcripts follow the order of
// the records.
std::vector<AlignmentRecord> joined(std::initializer_list<std::vector<AlignmentRecord>> parts) {
  std::vector<AlignmentRecord> records;
  for (const auto& part : parts) records.insert(records.end(), part.begin(), part.end());
  return records;
}

// Each pair is weighed against the likeliest one among the pairs of its read, not against a fixed
// floor. Beside a length of 200 the 260 pair is dropped, but beside 280, at 1e-6, it is the
// likeliest and stays.
TEST(TranscriptSelection, LeavesOutPairsWhoseFragmentIsFarLessLikely) {
  // Fragments of 200 bases are the likeliest; 150 and 260 a tenth and a hundredth as likely;
  // lengths past the table as likely as length 0, here as 200.
  std::vector<double> likelihood(301, 1e-6);
  // Entry 0 is raised along with 200 because a length past the table, such as 900, is looked up
  // there; that pair then beats the one of 260.
  likelihood[200] = likelihood[0] = 1;
  likelihood[150] = 0.1;
  // Just under a hundredth of the likeliest, so it falls on the far side of a cutoff at one
  // hundredth.
  likelihood[260] = 0.0099;
  const SelectionRules rules{.fragmentLikelihood = likelihood};
  struct Case {
    const char* name;
    std::vector<AlignmentRecord> records;
    std::vector<int32_t> transcripts;
    // Pairs dropped for their score do not count: 260 against 200 gives false when the second pair
    // scores -18. A pair without ends has no length to differ by.
    bool differ;  // the fragments of the pairs kept without the rule
  };
  const Case cases[] = {
      {"a hundred times less likely: left out",
       joined({pairOf(0, 10, 260), pairOf(1, 10, 200)}),
       {1},
       true},
      {"a tenth as likely: kept", joined({pairOf(0, 10, 150), pairOf(1, 10, 200)}), {0, 1}, true},
      {"one length on every transcript",
       joined({pairOf(0, 10, 260), pairOf(1, 40, 260)}),
       {0, 1},
       false},
      {"the likeliest of unlikely ones",
       joined({pairOf(2, 10, 280), pairOf(0, 10, 260)}),
       {0},
       true},
      {"past the table: as likely as length 0",
       joined({pairOf(1, 10, 260), pairOf(0, 0, 900)}),
       {0},
       true},
      {"the score first, then the fragment",
       joined({pairOf(0, 10, 260, 0), pairOf(1, 10, 200, -9)}),
       {0},
       false},
      {"a lone mate's alignment is no pair: kept",
       joined({pairOf(0, 10, 260),
               pairOf(1, 10, 200),
               {lone(2, 5, 55, BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1)}}),
       {1, 2},
       true},
      {"a pair whose mates have no end shows no fragment: kept",
       {mate(kFirst, 0, 10, 200, 0), mate(kSecond, 0, 200, 10, 0), pairOf(1, 10, 200)[0],
        pairOf(1, 10, 200)[1]},
       {0, 1},
       false},
  };
  TranscriptSelector selector;
  std::vector<int32_t> transcripts;
  for (const Case& c : cases) {
    // Runs without likelihoods first and asks fragmentsDiffer() before the next select(), since
    // `differ` describes the pairs kept under default rules.
    selector.select(c.records, {}, transcripts);
    EXPECT_EQ(selector.fragmentsDiffer(), c.differ) << c.name;
    selector.select(c.records, rules, transcripts);
    EXPECT_EQ(transcripts, c.transcripts) << c.name;
  }
}

// What decides is which mates have records and what their flags say of the partner, not whether
// positions match: mates at 30 and 31 fail to join, yet neither is missing. A partner flagged as
// unmapped is not missing either.
TEST(TranscriptSelection, TellsAPairWhoseOtherMateHasNoRecord) {
  constexpr uint16_t kMateUnmapped = BAM_FPAIRED | BAM_FMUNMAP;
  struct Case {
    const char* name;
    std::vector<AlignmentRecord> records;
    bool mateMissing;
  };
  const Case cases[] = {
      {"first mate of a proper pair alone", {mate(kFirst, 0, 10, 30, 0)}, true},
      {"second mates alone, secondary ones too",
       {mate(kSecond, 0, 30, 10, 0), mate(kSecond | BAM_FSECONDARY, 1, 30, 10, 0)},
       true},
      {"discordant first mate alone", {mate(BAM_FPAIRED | BAM_FREAD1, 0, 10, 30, 0, 1)}, true},
      {"unmapped first mate whose mate is mapped, alone",
       {mate(BAM_FPAIRED | BAM_FUNMAP | BAM_FREAD1, -1, 10, 30, {})},
       true},
      {"both mates, joined", {mate(kFirst, 0, 10, 30, 0), mate(kSecond, 0, 30, 10, 0)}, false},
      {"both mates at positions that do not mirror",
       {mate(kFirst, 0, 10, 30, 0), mate(kSecond, 0, 31, 10, 0)},
       false},
      {"a mate whose partner is unmapped, alone",
       {mate(kMateUnmapped | BAM_FREAD1, 2, 10, 10, 0)},
       false},
      {"both mates unmapped",
       {mate(kMateUnmapped | BAM_FUNMAP | BAM_FREAD1, -1, 0, 0, {}),
        mate(kMateUnmapped | BAM_FUNMAP | BAM_FREAD2, -1, 0, 0, {})},
       false},
      {"unpaired read", {single(0, 0)}, false},
      {"unaligned unpaired read", {single(-1, {}, BAM_FUNMAP)}, false},
  };
  TranscriptSelector selector;
  std::vector<int32_t> transcripts;
  for (const Case& c : cases) {
    // The read before is a pair with a missing mate, then one without: nothing carries over.
    for (const bool before : {true, false}) {
      // A lone first mate leaves the answer true and an unpaired read leaves it false, so a stale
      // value would be caught whichever answer the case expects.
      selector.select(
          std::vector<AlignmentRecord>{before ? mate(kFirst, 0, 1, 2, 0) : single(0, 0)}, {},
          transcripts);
      selector.select(c.records, {}, transcripts);
      EXPECT_EQ(selector.mateMissing(), c.mateMissing) << c.name;
    }
  }
}

// Runs one read three times. A selector that still held 5 and 2 as already listed would leave them
// out from the second run on.
TEST(TranscriptSelection, ForgetsTheTranscriptsOfTheReadBefore) {
  TranscriptSelector selector;
  std::vector<int32_t> transcripts;
  const std::vector<AlignmentRecord> read = {single(5, 0), single(2, 0)};
  for (int i = 0; i < 3; ++i) {
    selector.select(read, {}, transcripts);
    EXPECT_EQ(transcripts, (std::vector<int32_t>{5, 2})) << "read " << i;
  }
}

}  // namespace
