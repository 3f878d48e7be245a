/*
 * Checks the search for reference sequences with equal bases in a FASTA file, plain or compressed.
 * The result is groups of indexes into the reference list, not positions in the file, and a
 * sequence without a twin is in no group. Files that do not fit the references must give an error
 * with an exact message.
 */
#include "convert/identical_sequences.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "test_support.hpp"

namespace {

using talvo::convert::findIdenticalSequences;
using talvo::convert::References;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

// The order of the pairs sets the indexes that the expected groups use.
References references(const std::vector<std::pair<std::string, int64_t>>& namesAndLengths) {
  References r;
  r.source = "reads.bam";
  for (const auto& [name, length] : namesAndLengths) {
    r.names.push_back(name);
    r.lengths.push_back(length);
  }
  return r;
}

using Groups = std::vector<std::vector<int32_t>>;

TEST(IdenticalSequences, GroupsEqualSequencesOfTheReferencesOnly) {
  // A: ACGTACGT; B: the same over two lines; C: one base differs; D: the same as A, CR LF
  // lines; E and F: equal to each other; G: a prefix of E; X: equal to C but not a reference.
  const std::string fasta =
      ">E desc\nTTTT\n>A\nACGTACGT\n>X\nACGTACGA\n>C\nACGTACGA\n>B\nACGT\nACGT\n\n"
      ">D\r\nACGTACGT\r\n>G\nTTT\n>F\nTTTT";
  // The indexes run from A = 0 to G = 6, so {0, 1, 3} is A, B and D, and {4, 5} is E and F. C
  // stays alone because X is not a reference.
  const References refs =
      references({{"A", 8}, {"B", 8}, {"C", 8}, {"D", 8}, {"E", 4}, {"F", 4}, {"G", 3}});
  TempDir dir;
  EXPECT_EQ(findIdenticalSequences(writeFile(dir.file("t.fa"), fasta), refs),
            (Groups{{0, 1, 3}, {4, 5}}));
}

TEST(IdenticalSequences, ReadsGzipAndFindsNoGroupWhenAllDiffer) {
  TempDir dir;
  const std::string path = dir.file("t.fa.gz");
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string text = ">A\nACGT\n>B\nACGA\n>C\nACGT\n";
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
  // C is third in the file but second among the references, hence index 1.
  EXPECT_EQ(findIdenticalSequences(path, references({{"A", 4}, {"C", 4}})), (Groups{{0, 1}}));
  // C still equals A in the file, but is no reference here, so no group remains.
  EXPECT_EQ(findIdenticalSequences(path, references({{"A", 4}, {"B", 4}})), Groups{});
}

TEST(IdenticalSequences, ReportsWhatDoesNotMatchTheAlignments) {
  struct Case {
    const char* name;
    std::string fasta;
    std::string message;  // after the file name
  };
  // In the first case both B and C are missing: the message names B and counts C as the one more.
  const Case cases[] = {
      {"missing reference", ">A\nACGT\n",
       ": no sequence 'B', a reference sequence of reads.bam (and 1 more are missing)\n"},
      {"length differs from the header", ">A\nACGT\n>B\nACG\n>C\nAC\n",
       ", line 3: sequence 'B' has 3 bases, but reads.bam gives it length 4\n"},
      {"name given twice", ">A\nACGT\n>B\nACGT\n>A\nACGT\n>C\nAC\n",
       ", line 5: sequence 'A' again (first at line 1)\n"},
      {"not FASTA", "ACGT\n>A\nACGT\n",
       ", line 1: not a FASTA file (expected a '>' header line)\n"},
  };
  const References refs = references({{"A", 4}, {"B", 4}, {"C", 2}});
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = writeFile(dir.file("t.fa"), c.fasta);
    try {
      findIdenticalSequences(path, refs);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const talvo::InputError& e) {
      EXPECT_EQ(std::string(e.what()), "talvo-hits: " + path + c.message) << c.name;
    }
  }
}

}  // namespace
