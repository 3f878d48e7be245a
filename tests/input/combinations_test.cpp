/*
 * Follows hits from reads to the sparse matrix M and the values derived from it.
 * CombinationCounter takes the transcript numbers of one read at a time, gives each distinct
 * combination a row in order of first appearance and counts its repeats. Once the last read is in,
 * finishReading yields M at its final size with the counts, from which transpose and
 * combinationSizes work. scaledLengths joins the header's lengths to the transcript numbers, which
 * follow the order of first use in the hits and not the header.
 */
#include "input/combinations.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "input/hits_reader.hpp"
#include "input/sparse_matrix.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using Rows = std::vector<std::vector<std::int32_t>>;

// Copies the column numbers of each row into plain vectors, so that a matrix can be compared with
// a literal; an empty row becomes an empty vector.
Rows rowsOf(const CsrMatrix& m) {
  Rows rows;
  for (std::int64_t r = 0; r < m.rows; ++r) rows.emplace_back(m.row(r).begin(), m.row(r).end());
  return rows;
}

TEST(Combinations, WorkedExample) {
  testing::TempDir dir;
  // Reads a and c name the same two transcripts in opposite order and must share a row, which
  // gives two rows with counts 2 and 1.
  const std::string path =
      testing::writeFile(dir.file("example.hits"),
                         "@TranscriptMetaData T1 1500 true\n@TranscriptMetaData T2 1000 true\n"
                         "@TranscriptMetaData T3 800 true\n>a\nT2\nT1\n>b\nT3\n>c\nT1\nT2\n");
  std::ostringstream progress;
  CombinationCounter counter(progress);
  HitsHeader header;
  TranscriptIndex index;
  std::unique_ptr<HitsFile> file = openHitsFile(path);
  // The line that ends the header, ">a" here, has already been taken from the file, so it is
  // handed on to countHitRecords; without it the first read would lose its start.
  const std::string firstLine = readHitsHeader(*file, header);
  countHitRecords(*file, firstLine, index, counter);
  // Read c brings no new combination and so no third message.
  EXPECT_EQ(progress.str(),
            "Found 2 transcripts in 1 transcript combinations.\r"
            "Found 3 transcripts in 2 transcript combinations.\r");

  const ReadCombinations read = counter.finishReading(index.size());
  EXPECT_EQ(read.M.rows, 2);
  EXPECT_EQ(read.M.cols, 3);
  EXPECT_EQ(rowsOf(read.M), (Rows{{0, 1}, {2}}));
  EXPECT_EQ(read.counts, (std::vector<std::int32_t>{2, 1}));
  EXPECT_EQ(read.totalReads, 3);

  // Row t of the transpose lists the combinations that hold transcript t: 0 and 1 are both in
  // combination 0, and 2 is in combination 1.
  const CsrMatrix MT = transpose(read.M);
  EXPECT_EQ(MT.rows, 3);
  EXPECT_EQ(MT.cols, 2);
  EXPECT_EQ(rowsOf(MT), (Rows{{0}, {0}, {1}}));
  EXPECT_EQ(combinationSizes(read.M), (std::vector<std::int32_t>{2, 1}));
  // T2 is number 0, T1 number 1, T3 number 2.
  EXPECT_EQ(scaledLengths(header.catalogue, index, read.totalReads),
            (std::vector<double>{1000.0 * 3.0 / 1e9, 1500.0 * 3.0 / 1e9, 800.0 * 3.0 / 1e9}));
}

TEST(Combinations, EmptyAndPrefixCombinationsAreDistinct) {
  std::ostringstream progress;
  CombinationCounter counter(progress);
  // A read without transcripts counts too: {} comes three times and becomes row 0 with count 3.
  // {0} is a prefix of {0, 1}, so the two must be told apart by length.
  const Rows reads = {{}, {0}, {0, 1}, {1}, {0, 1}, {}, {0}, {}};
  for (const std::vector<std::int32_t>& read : reads) counter.addRead(read, 2);
  const ReadCombinations read = counter.finishReading(2);
  EXPECT_EQ(rowsOf(read.M), (Rows{{}, {0}, {0, 1}, {1}}));
  EXPECT_EQ(read.counts, (std::vector<std::int32_t>{3, 2, 2, 1}));
  EXPECT_EQ(read.totalReads, 8);
  EXPECT_EQ(combinationSizes(read.M), (std::vector<std::int32_t>{0, 1, 2, 1}));
  // Combination 0 is empty and therefore appears in no row of the transpose.
  EXPECT_EQ(rowsOf(transpose(read.M)), (Rows{{1, 2}, {2, 3}}));
}

TEST(Combinations, LongCombinations) {
  // Sizes past the counter's short-list storage and past 255, prefixes of one another.
  const auto range = [](std::int32_t n) {
    std::vector<std::int32_t> numbers(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) numbers[static_cast<std::size_t>(i)] = i;
    return numbers;
  };
  // Same length as range(300) and the same first 299 numbers, so a comparison that stopped early
  // would merge the two. Its last number, 300, is why addRead is told of 301 transcripts.
  std::vector<std::int32_t> changedLast = range(300);
  changedLast.back() = 300;
  const Rows reads = {range(300), range(299),  range(20), range(300),
                      range(20),  changedLast, range(299)};
  std::ostringstream progress;
  CombinationCounter counter(progress);
  for (const std::vector<std::int32_t>& read : reads) counter.addRead(read, 301);
  const ReadCombinations read = counter.finishReading(301);
  EXPECT_EQ(rowsOf(read.M), (Rows{range(300), range(299), range(20), changedLast}));
  EXPECT_EQ(read.counts, (std::vector<std::int32_t>{2, 2, 2, 1}));
}

TEST(Combinations, GrowthOfTheDimensionsOfM) {
  struct Step {
    std::vector<std::int32_t> combination;
    std::int32_t nT;
    std::int64_t rows;
    std::int64_t cols;
  };
  // Rows double to twice nC when nC passes them, columns to twice nT when nT passes them.
  const Step steps[] = {
      {{0}, 1, 2, 2},        {{1}, 2, 2, 2},    {{0, 1}, 2, 6, 2},     {{2}, 3, 6, 6},
      {{0, 2}, 3, 6, 6},     {{1, 2}, 3, 6, 6}, {{0, 1, 2}, 3, 14, 6}, {{12}, 13, 14, 26},
      {{0, 12}, 13, 14, 26}, {{0}, 13, 14, 26},
  };
  std::ostringstream progress;
  CombinationCounter counter(progress);
  for (const Step& step : steps) {
    // The third step makes nC 3, past 2 rows, so the rows become 6; the seventh makes it 7, past
    // 6, so they become 14. Transcript 12 brings nT to 13, past 6 columns, hence 26. The last step
    // repeats {0}: nC stays 9 and nothing grows.
    counter.addRead(step.combination, step.nT);
    EXPECT_EQ(counter.M().rows, step.rows) << "nC " << counter.nC();
    EXPECT_EQ(counter.M().cols, step.cols) << "nC " << counter.nC();
  }
  // Finishing cuts the spare room away: 14 by 26 becomes 9 by 13.
  const ReadCombinations read = counter.finishReading(13);
  EXPECT_EQ(read.M.rows, 9);
  EXPECT_EQ(read.M.cols, 13);
  EXPECT_EQ(rowsOf(read.M),
            (Rows{{0}, {1}, {0, 1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}, {12}, {0, 12}}));
}

TEST(Combinations, ManyCombinations) {
  // Enough combinations to grow the index many times; every one comes back with its count.
  std::ostringstream progress;
  CombinationCounter counter(progress);
  const std::int32_t n = 20000;
  // The first pass adds the combinations; the other two must find each of them again, or there
  // would be more than n rows.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::int32_t i = 0; i < n; ++i) {
      // Neighbouring values of i share a first number: 4000 gives {2000, 2007} and 4001 gives
      // {2000}. As rows follow first appearance, row i holds the combination made from i, which
      // the last two checks rely on.
      const std::vector<std::int32_t> combination =
          i % 2 ? std::vector<std::int32_t>{i / 2} : std::vector<std::int32_t>{i / 2, i / 2 + 7};
      counter.addRead(combination, n);
    }
  }
  const ReadCombinations read = counter.finishReading(n);
  ASSERT_EQ(read.counts.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(read.counts, std::vector<std::int32_t>(n, 3));
  EXPECT_EQ(read.totalReads, 3 * n);
  EXPECT_EQ(read.M.row(4001)[0], 2000);
  EXPECT_EQ(read.M.row(4000)[1], 2007);
}

TEST(Combinations, RefusesMoreReadsThanItsLimit) {
  std::ostringstream progress;
  // The limit is on reads, not on distinct combinations: the same read is taken three times and
  // refused the fourth.
  CombinationCounter counter(progress, 3);
  for (int i = 0; i < 3; ++i) counter.addRead(std::vector<std::int32_t>{0}, 1);
  try {
    counter.addRead(std::vector<std::int32_t>{0}, 1);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "Error: the hits file holds more than 3 reads.\n");
  }
}

TEST(Combinations, ScaledLengthErrors) {
  struct Case {
    const char* name;
    TranscriptCatalogue catalogue;
    std::vector<std::string> ids;  // in transcript-number order
    std::string message;           // "" when the lengths are fine
  };
  const std::string nulId("T\0x", 3);
  const char* const missingT5 =
      "Error: transcript 'T5' has hits but not found in @TranscriptMetaData header section.\n";
  // Transcripts are checked in number order and the first that fails is reported, so T5 as number
  // 0 comes before T6 with length -3. A length of 0 counts as missing, a negative one has its own
  // message, and T9, which has no hits, is not checked.
  const Case cases[] = {
      {"all known, extra catalogue entries ignored",
       {{"T1", 10}, {"T2", 20}, {"T9", 0}},
       {"T2", "T1"},
       ""},
      {"missing", {{"T1", 10}}, {"T1", "T5"}, missingT5},
      {"length 0", {{"T1", 10}, {"T5", 0}}, {"T1", "T5"}, missingT5},
      {"first failing by number", {{"T1", 10}, {"T6", 0}}, {"T1", "T5", "T6"}, missingT5},
      {"missing before negative", {{"T6", -3}}, {"T5", "T6"}, missingT5},
      {"negative",
       {{"T1", 10}, {"T6", -3}},
       {"T1", "T6", "T5"},
       "Error: transcript 'T6' has length -3 in @TranscriptMetaData header section; its length "
       "must be positive.\n"},
      // The message holds the whole id, also the bytes after a NUL byte in it.
      {"id with a NUL byte",
       {{"T1", 10}},
       {"T1", nulId},
       "Error: transcript '" + nulId +
           "' has hits but not found in @TranscriptMetaData header section.\n"},
  };
  for (const Case& c : cases) {
    TranscriptIndex index;
    // The order of these calls sets the numbers: the first id becomes 0.
    for (const std::string& id : c.ids) index.findOrAdd(id);
    std::string message;
    try {
      const std::vector<double> lengths = scaledLengths(c.catalogue, index, 7);
      // In the first case number 0 is T2, so the expected value is 20 * 7 / 1e9, although T1 also
      // stands in the catalogue.
      EXPECT_EQ(lengths[0], double(c.catalogue.at(c.ids[0])) * 7.0 / 1e9) << c.name;
    } catch (const InputError& e) {
      // what() is a C string and would appear to end at the NUL in nulId; message() gives the
      // whole text.
      message = e.message();
    }
    EXPECT_EQ(message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace talvo
