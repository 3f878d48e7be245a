// The fragment lengths learnt from pairs: which reads show their fragment, the distribution's
// moments and effective lengths, and what talvo-hits writes with them.
#include "convert/fragment_lengths.hpp"

#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_hits.hpp"
#include "test_support.hpp"

namespace {

using talvo::convert::AlignmentRecord;
using talvo::convert::FragmentHistogram;
using talvo::convert::kMaxLearntFragment;
using talvo::convert::uniquePairFragment;
using talvo::testing::readFile;
using talvo::testing::runHits;
using talvo::testing::RunResult;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

/// A mate of 20 bases at `position` on reference `reference`, its partner at `matePosition`.
AlignmentRecord mate(std::uint16_t flag, std::int64_t position, std::int64_t matePosition,
                     std::int32_t reference = 0, std::uint8_t mapq = 30) {
  AlignmentRecord r;
  r.flag = flag;
  r.reference = r.mateReference = reference;
  r.position = position;
  r.matePosition = matePosition;
  r.end = position + 20;
  r.mapq = mapq;
  return r;
}

TEST(UniquePairFragment, OnlyAReadOfOneProperPairShowsItsFragment) {
  const AlignmentRecord first = mate(99, 10, 150), second = mate(147, 150, 10);
  AlignmentRecord elsewhere = mate(147, 150, 10, 1);
  elsewhere.mateReference = 1;
  AlignmentRecord notProper = first;
  notProper.flag &= ~BAM_FPROPER_PAIR;
  AlignmentRecord mateUnmapped = first;
  mateUnmapped.flag |= BAM_FMUNMAP;
  struct Case {
    const char* name;
    std::vector<AlignmentRecord> records;
    std::optional<std::int64_t> length;
  };
  const Case cases[] = {
      {"one proper pair", {first, second}, 160},
      {"the mates the other way round", {second, first}, 160},
      {"the second mate ahead of the first", {mate(163, 150, 10), mate(83, 10, 150)}, 160},
      {"and an unmapped record", {first, second, mate(4, 0, 0, -1)}, 160},
      {"and a supplementary record", {first, second, mate(2048 | 99, 300, 150)}, 160},
      {"a second alignment of the pair",
       {first, second, mate(355, 40, 180), mate(403, 180, 40)},
       std::nullopt},
      {"one mate", {first}, std::nullopt},
      {"two first mates", {first, first}, std::nullopt},
      {"mates on two references", {first, elsewhere}, std::nullopt},
      {"mates that do not mirror", {first, mate(147, 151, 10)}, std::nullopt},
      {"not a proper pair", {notProper, second}, std::nullopt},
      {"a mate whose partner is unmapped", {mateUnmapped, second}, std::nullopt},
      {"single-end", {mate(0, 10, 0)}, std::nullopt},
      {"a mate below the mapping quality", {first, mate(147, 150, 10, 0, 2)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(uniquePairFragment(c.records, 3), c.length) << c.name;
  // Below the mapping quality, a mate does not count at all: the other one is alone.
  EXPECT_EQ(uniquePairFragment(std::vector{first, second}, 31), std::nullopt);
}

TEST(FragmentHistogram, MomentsAndEffectiveLengthsOfTheLengthsCounted) {
  FragmentHistogram h;
  const std::vector<std::int64_t> lengths = {100, 150, 150, 200, 250, 0, kMaxLearntFragment + 1};
  for (const std::int64_t l : lengths) h.add(l);
  EXPECT_EQ(h.pairs(), 5) << "lengths out of range are left out";
  EXPECT_DOUBLE_EQ(h.mean(), 170);
  EXPECT_DOUBLE_EQ(h.sd(), std::sqrt((70.0 * 70 + 2 * 20 * 20 + 30 * 30 + 80 * 80) / 5));
  h.prepare();
  struct Case {
    std::int64_t length, effective;
  };
  // L + 1 - E[l | l <= L], rounded, at least 1; 1 when no length fits.
  const Case cases[] = {{99, 1},   {100, 1},  {149, 50},   {150, 18},    {151, 19},
                        {200, 51}, {250, 81}, {1000, 831}, {5000, 4831}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(h.effectiveLength(c.length), c.effective) << c.length;
  FragmentHistogram twice;
  twice.add(h);
  twice.add(h);
  EXPECT_EQ(twice.pairs(), 10);
  EXPECT_DOUBLE_EQ(twice.mean(), 170);
}

/// floor + sum of count * exp(-z^2 / 2) over the lengths counted within 4 widths of `length`,
/// z = (length - counted) / width: the density written out for one length.
double smoothed(double length, const std::vector<std::pair<double, double>>& counted, double width,
                double pairs) {
  double sum = talvo::convert::kDensityFloor * pairs;
  for (const auto& [at, count] : counted) {
    const double z = (length - at) / width;
    if (std::abs(length - at) <= std::ceil(4 * width)) sum += count * std::exp(-0.5 * z * z);
  }
  return sum;
}

TEST(FragmentHistogram, DensityIsTheLengthsSmoothedBySilvermansRule) {
  EXPECT_TRUE(FragmentHistogram().density().empty());
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> counted;  // length, count
    double width;
  };
  const Case cases[] = {
      // sd 50; quartiles 100 and 200, IQR / 1.34 = 74.6 is wider: the sd sets the width.
      {"two peaks", {{100, 32}, {200, 32}}, 0.9 * 50 * std::pow(64.0, -0.2)},
      // The outliers widen the sd, not the quartiles (200 and 201): the width is its least.
      {"outliers", {{200, 50}, {201, 50}, {2000, 10}}, 1},
      // One length: no spread at all.
      {"one length", {{300, 7}}, 1},
  };
  for (const Case& c : cases) {
    FragmentHistogram h;
    double pairs = 0;
    for (const auto& [length, count] : c.counted) {
      for (int i = 0; i < count; ++i) h.add(static_cast<std::int64_t>(length));
      pairs += count;
    }
    const std::vector<double> d = h.density();
    ASSERT_EQ(d.size(), static_cast<std::size_t>(kMaxLearntFragment + 1)) << c.name;
    EXPECT_DOUBLE_EQ(d[0], talvo::convert::kDensityFloor * pairs) << c.name;
    for (const std::size_t l : {1, 100, 130, 150, 199, 200, 201, 202, 204, 205, 260, 300, 303, 304,
                                305, 1990, 2000, 4095}) {
      const double expected = smoothed(static_cast<double>(l), c.counted, c.width, pairs);
      EXPECT_NEAR(d[l], expected, 1e-9 * expected) << c.name << ", length " << l;
    }
  }
}

/// A SAM file of two transcripts, 1000 and 120 bases, and proper pairs of the given fragment
/// lengths on the first; a pair on both transcripts and a lone mate say nothing of theirs.
std::string pairsOf(const std::vector<int>& lengths, const std::string& firstLines = "") {
  std::string sam =
      "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:A\tLN:1000\n@SQ\tSN:B\tLN:120\n" + firstLines;
  int n = 0;
  for (const int length : lengths) {
    const std::string name = "q" + std::to_string(n++);
    const std::string right = std::to_string(11 + length - 20), size = std::to_string(length);
    sam += name + "\t99\tA\t11\t30\t20M\t=\t" + right + "\t" + size + "\t*\t*\n";
    sam += name + "\t147\tA\t" + right + "\t30\t20M\t=\t11\t-" + size + "\t*\t*\n";
  }
  sam += "m\t99\tA\t11\t30\t20M\t=\t601\t610\t*\t*\nm\t147\tA\t601\t30\t20M\t=\t11\t-610\t*\t*\n";
  sam += "m\t355\tB\t1\t30\t20M\t=\t81\t100\t*\t*\nm\t403\tB\t81\t30\t20M\t=\t1\t-100\t*\t*\n";
  sam += "s\t73\tA\t500\t30\t20M\t=\t500\t0\t*\t*\n";
  return sam;
}

TEST(LearntFragments, TheHeaderAndStatsOfPairedEndReads) {
  TempDir dir;
  // Fragments of 100 and 200 bases, as many of each: mean 150, sd 50; transcript B (120 bases)
  // has room for the 100-base ones only: 120 + 1 - 100.
  std::vector<int> lengths;
  for (int i = 0; i < 20; ++i) lengths.push_back(i % 2 == 0 ? 100 : 200);
  const std::string pairs = writeFile(dir.file("pairs.sam"), pairsOf(lengths));
  const std::string single = writeFile(
      dir.file("single.sam"),
      "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:A\tLN:1000\n@SQ\tSN:B\tLN:120\nr\t0\tA\t5\t30\t20M\t*\t0\t"
      "0\t*\t*\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string header;     // the @TranscriptMetaData lines
    std::string fragments;  // the stats' fragment fields, or none
  };
  const Case cases[] = {
      {"learnt",
       {pairs},
       "@TranscriptMetaData A 851 true\n@TranscriptMetaData B 21 true\n",
       ",\n  \"frag_length_mean\": 150.000,\n  \"frag_length_sd\": 50.000,\n  "
       "\"frag_length_pairs\": 20,\n  \"frag_length_source\": \"learnt\""},
      {"learnt, in name order on threads",
       {"--name-order", "--sort-memory", "1K", "-@", "2", pairs},
       "@TranscriptMetaData A 851 true\n@TranscriptMetaData B 21 true\n",
       ",\n  \"frag_length_mean\": 150.000,\n  \"frag_length_sd\": 50.000,\n  "
       "\"frag_length_pairs\": 20,\n  \"frag_length_source\": \"learnt\""},
      {"given",
       {"--fragment-length", "180", "--fragment-sd", "0", pairs},
       "@TranscriptMetaData A 821 true\n@TranscriptMetaData B 1 true\n",
       ",\n  \"frag_length_mean\": 180.000,\n  \"frag_length_sd\": 0.000,\n  "
       "\"frag_length_pairs\": 0,\n  \"frag_length_source\": \"given\""},
      {"single-end",
       {single},
       "@TranscriptMetaData A 1000 true\n@TranscriptMetaData B 120 true\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--stats", dir.file("stats.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runHits(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('>')), c.header + "@EndRecord\n") << c.name;
    const std::string stats = readFile(dir.file("stats.json"));
    const std::size_t fields = stats.find("}", stats.find("\"left_out\"")) + 1;
    EXPECT_EQ(stats.substr(fields), c.fragments + "\n}\n") << c.name;
  }
  // The records are those of the lengths of @SQ, held and written after the header, but for
  // pair m: its fragment of 610 bases on A is far less likely than the learnt ones, its 100 on B
  // one of them, so it counts on B only.
  const RunResult plain = runHits({"--fragment-length", "0", pairs});
  std::string expected = plain.out.substr(plain.out.find('>'));
  const std::size_t m = expected.find(">m\nA\nB\n");
  ASSERT_NE(m, std::string::npos) << expected;
  expected.replace(m, 7, ">m\nB\n");
  for (const char* threads : {"0", "3"}) {
    const RunResult learnt = runHits({"-@", threads, pairs});
    EXPECT_EQ(learnt.out.substr(learnt.out.find('>')), expected) << threads << " threads";
    EXPECT_EQ(learnt.err, plain.err) << threads << " threads";
  }
}

TEST(LearntFragments, MatesWhosePartnerIsUnmappedCountWhereTheLearntFragmentFits) {
  TempDir dir;
  std::vector<int> lengths;
  for (int i = 0; i < 20; ++i) lengths.push_back(i % 2 == 0 ? 100 : 200);
  // A lone first mate forward on A, with room for 500 bases, and on B, with room for 120: a
  // fragment of the learnt 150 bases fits on A only.
  const std::string lone =
      "t\t73\tA\t501\t30\t20M\t=\t501\t0\t*\t*\nt\t329\tB\t1\t30\t20M\t=\t1\t0\t*\t*\n";
  const std::string sam = writeFile(dir.file("lone.sam"), pairsOf(lengths, lone));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string record;  // of read t
  };
  const Case cases[] = {
      {"learnt", {sam}, ">t\nA\n"},
      {"learnt, in name order", {"--name-order", "--sort-memory", "1K", sam}, ">t\nA\n"},
      {"learnt, on threads", {"-@", "3", sam}, ">t\nA\n"},
      {"given alike", {"--fragment-length", "150", "--fragment-sd", "50", sam}, ">t\nA\n"},
      {"a mean alone counts it everywhere", {"--fragment-length", "150", sam}, ">t\nA\nB\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = runHits(c.args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const std::size_t at = run.out.find(">t\n");
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(run.out.substr(at, run.out.find('>', at + 1) - at), c.record) << c.name;
    EXPECT_EQ(run.out.find('\x01'), std::string::npos) << c.name;
  }
}

TEST(LearntFragments, ManyWeighedReadsGiveOneFileAtEveryThreadCount) {
  TempDir dir;
  std::vector<int> lengths;
  for (int i = 0; i < 20; ++i) lengths.push_back(i % 2 == 0 ? 100 : 200);
  // Reads that wait for the learnt lengths, in no order of names: pairs whose fragment of 610
  // bases on A is far less likely than their 100 on B (B only), pairs of 200 on A and 100 on B
  // (both), mates whose partner is unmapped with room for the learnt 150 on A only (A).
  std::string waiting;
  std::map<std::string, std::string> expected;  // by name: the hit record
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "w" + std::to_string(i * 7919 % 1500);
    const std::string onB = name + "\t355\tB\t1\t30\t20M\t=\t81\t100\t*\t*\n" + name +
                            "\t403\tB\t81\t30\t20M\t=\t1\t-100\t*\t*\n";
    if (i % 3 == 0) {
      waiting += name + "\t99\tA\t11\t30\t20M\t=\t601\t610\t*\t*\n" + name +
                 "\t147\tA\t601\t30\t20M\t=\t11\t-610\t*\t*\n" + onB;
      expected[name] = ">" + name + "\nB\n";
    } else if (i % 3 == 1) {
      waiting += name + "\t99\tA\t11\t30\t20M\t=\t191\t200\t*\t*\n" + name +
                 "\t147\tA\t191\t30\t20M\t=\t11\t-200\t*\t*\n" + onB;
      expected[name] = ">" + name + "\nA\nB\n";
    } else {
      waiting += name + "\t73\tA\t501\t30\t20M\t=\t501\t0\t*\t*\n" + name +
                 "\t329\tB\t1\t30\t20M\t=\t1\t0\t*\t*\n";
      expected[name] = ">" + name + "\nA\n";
    }
  }
  const std::string sam = writeFile(dir.file("waiting.sam"), pairsOf(lengths, waiting));
  struct Case {
    std::vector<std::string> args;
    bool nameOrder;
  };
  // Resolved on this thread, on threads, and (a small --sort-memory) from runs on the way out.
  const Case cases[] = {{{"-@", "0"}, false},
                        {{"-@", "7"}, false},
                        {{"-@", "3", "--sort-memory", "4K"}, false},
                        {{"--name-order", "-@", "0"}, true},
                        {{"--name-order", "-@", "7"}, true},
                        {{"--name-order", "-@", "3", "--sort-memory", "4K"}, true}};
  std::string first[2];  // the records of the first run of each order
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(sam);
    const RunResult run = runHits(args);
    ASSERT_EQ(run.status, 0) << args[1] << ": " << run.err;
    // The records, without the end line.
    const std::size_t start = run.out.find('>');
    const std::string records = run.out.substr(start, run.out.rfind(">@EndRecord ") - start);
    std::string& same = first[c.nameOrder ? 1 : 0];
    if (same.empty()) same = records;
    EXPECT_EQ(records, same) << c.args[1] << " " << c.args[2]
                             << (c.nameOrder ? ", name order" : "");
    for (const auto& [name, record] : expected)
      EXPECT_NE(records.find(record), std::string::npos) << name;
  }
  // In name order, the same records by name.
  std::map<std::string, std::string> byName;
  for (std::size_t at = 0; at < first[0].size();) {
    const std::size_t next = std::min(first[0].find("\n>", at), first[0].size() - 1) + 1;
    const std::string record = first[0].substr(at, next - at);
    byName[record.substr(1, record.find('\n') - 1)] = record;
    at = next;
  }
  std::string sorted;
  for (const auto& [name, record] : byName) sorted += record;
  EXPECT_EQ(first[1], sorted);
}

TEST(LearntFragments, ANameHoldingTheByteThatMarksAWaitingReadIsWrittenAsItIs) {
  TempDir dir;
  const std::string header = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:A\tLN:1000\n@SQ\tSN:B\tLN:120\n";
  const std::string pair =
      "x\x01y\t99\tA\t11\t30\t20M\t=\t91\t100\t*\t*\nx\x01y\t147\tA\t91\t30\t20M"
      "\t=\t11\t-100\t*\t*\n";
  const std::string onB =
      "x\x01y\t355\tB\t1\t30\t20M\t=\t81\t100\t*\t*\nx\x01y\t403\tB\t81\t30\t"
      "20M\t=\t1\t-100\t*\t*\n";
  struct Case {
    const char* name;
    std::string sam;
    std::vector<std::string> args;
    std::string records;
  };
  const Case cases[] = {
      {"single-end", header + "x\x01y\t0\tA\t11\t30\t20M\t*\t0\t0\t*\t*\n", {}, ">x\x01y\nA\n"},
      {"a pair", header + pair, {}, ">x\x01y\nA\n"},
      {"a pair on two transcripts", header + pair + onB, {}, ">x\x01y\nA\nB\n"},
      {"in name order", header + pair + onB, {"--name-order"}, ">x\x01y\nA\nB\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(writeFile(dir.file("name.sam"), c.sam));
    const RunResult run = runHits(args);
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.substr(run.out.find('>')), c.records + ">@EndRecord 1\n") << c.name;
  }
}

TEST(LearntFragments, PairsWithoutAUniquePairWarnAndKeepTheLengths) {
  TempDir dir;
  const std::string sam = writeFile(dir.file("pairs.sam"), pairsOf({}));
  const RunResult run = runHits({"--stats", dir.file("stats.json"), sam});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('>')),
            "@TranscriptMetaData A 1000 true\n@TranscriptMetaData B 120 true\n@EndRecord\n");
  EXPECT_NE(
      run.err.find("talvo-hits: warning: no pair of " + sam + " aligns as one proper pair only"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(dir.file("stats.json")).find("frag_length"), std::string::npos);
}

}  // namespace
