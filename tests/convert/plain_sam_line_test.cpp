// The parser of plain SAM lines against htslib's: every line it takes, htslib takes too, with
// the same fields; mappers' lines are plain.
#include "convert/plain_sam_line.hpp"

#include <gtest/gtest.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "convert/alignment_fields.hpp"

namespace {

using talvo::convert::AlignmentRecord;
using talvo::convert::parsePlainLine;
using talvo::convert::ReferenceNumbers;

constexpr int kReferences = 40;

std::vector<std::string> referenceNames() {
  std::vector<std::string> names;
  for (int r = 0; r < kReferences; ++r) names.push_back("T" + std::to_string(r + 1));
  return names;
}

/// htslib's view of the references, and its parser's reading of one line.
class Htslib {
 public:
  Htslib() {
    hts_set_log_level(HTS_LOG_OFF);
    std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
    for (const std::string& name : referenceNames()) text += "@SQ\tSN:" + name + "\tLN:5000\n";
    header_ = sam_hdr_parse(text.size(), text.c_str());
    record_ = bam_init1();
  }
  ~Htslib() {
    bam_destroy1(record_);
    sam_hdr_destroy(header_);
  }
  /// Parses `line`; null when htslib rejects it.
  const bam1_t* parse(std::string line) {
    kstring_t text = {line.size(), line.size() + 1, line.data()};
    return sam_parse1(&text, header_, record_) < 0 ? nullptr : record_;
  }

 private:
  sam_hdr_t* header_;
  bam1_t* record_;
};

/// Lines as salmon, bowtie2 and others write them: single and paired, mapped and unmapped, with
/// and without sequence, qualities and tags.
std::vector<std::string> mapperLines() {
  const std::string seq(20, 'A'), qual(20, 'I');
  return {
      "r1\t83\tT18\t354\t1\t20M\t=\t224\t-230\t" + seq + "\t*\tNH:i:3\tHI:i:1\tXT:A:T\tAS:i:194",
      "r1\t419\tT2\t224\t255\t20M\t=\t354\t230\t" + seq + "\t" + qual + "\tAS:i:-12\tXS:i:-20",
      "read.7/1\t0\tT40\t1\t42\t5S10M5I\t*\t0\t0\t" + seq + "\t" + qual +
          "\tAS:i:0\tXN:i:0\tNM:i:1\tMD:Z:10\tYT:Z:UU",
      "q\t256\tT5\t4981\t0\t20M\t*\t0\t0\t*\t*",
      "SRR1.5\t4\tT7\t100\t0\t3M2D1N4=2X5H\tT9\t77\t0\t*\t*\tAS:i:5",
      "p\t99\tT3\t10\t60\t20M\tT4\t500\t510\t" + seq + "\t" + qual + "\tYF:Z:NS\tAS:i:7",
  };
}

/// `line` changed once at a random place: a character replaced, removed or put in.
std::string mutated(const std::string& line, std::mt19937& random) {
  static const std::string alphabet = "0123456789-+*=:\t AZaiBfHCGMIDNSHPX!@~.\r";
  std::string result = line;
  const std::size_t at = random() % (result.size() + 1);
  const char c = alphabet[random() % alphabet.size()];
  switch (random() % 3) {
    case 0:
      if (at < result.size()) result[at] = c;
      break;
    case 1:
      if (at < result.size()) result.erase(at, 1);
      break;
    default:
      result.insert(at, 1, c);
  }
  return result;
}

void expectSameFields(const std::string& line, std::string_view name, const AlignmentRecord& plain,
                      const bam1_t* parsed) {
  const AlignmentRecord fields = talvo::convert::toAlignmentRecord(parsed);
  EXPECT_EQ(name, talvo::convert::readNameOf(parsed)) << line;
  EXPECT_EQ(plain.reference, fields.reference) << line;
  EXPECT_EQ(plain.mateReference, fields.mateReference) << line;
  EXPECT_EQ(plain.position, fields.position) << line;
  EXPECT_EQ(plain.matePosition, fields.matePosition) << line;
  EXPECT_EQ(plain.end, fields.end) << line;
  EXPECT_EQ(plain.flag, fields.flag) << line;
  EXPECT_EQ(plain.mapq, fields.mapq) << line;
  EXPECT_EQ(plain.hasScore, fields.hasScore) << line;
  EXPECT_EQ(plain.score, fields.score) << line;
}

TEST(PlainSamLine, MappersLinesArePlainAndReadAsHtslibReadsThem) {
  Htslib htslib;
  const ReferenceNumbers references(referenceNames());
  for (const std::string& line : mapperLines()) {
    std::string_view name;
    AlignmentRecord plain;
    ASSERT_TRUE(parsePlainLine(line, references, name, plain)) << line;
    const bam1_t* parsed = htslib.parse(line);
    ASSERT_NE(parsed, nullptr) << line;
    expectSameFields(line, name, plain, parsed);
  }
}

// Many lines one change away from a mapper's: whatever the parser takes, htslib takes, with
// the same fields. Many are still plain, and many are not.
TEST(PlainSamLine, EveryLineItTakesHtslibTakesTheSame) {
  Htslib htslib;
  const ReferenceNumbers references(referenceNames());
  std::mt19937 random(20240611);
  int plainCount = 0, otherCount = 0;
  for (const std::string& base : mapperLines()) {
    for (int m = 0; m < 50000; ++m) {
      std::string line = mutated(base, random);
      if (m % 4 == 0) line = mutated(line, random);
      std::string_view name;
      AlignmentRecord plain;
      if (!parsePlainLine(line, references, name, plain)) {
        ++otherCount;
        continue;
      }
      ++plainCount;
      const bam1_t* parsed = htslib.parse(line);
      ASSERT_NE(parsed, nullptr) << "htslib rejects the plain line " << line;
      expectSameFields(line, name, plain, parsed);
    }
  }
  EXPECT_GT(plainCount, 30000);
  EXPECT_GT(otherCount, 30000);
}

// Every byte but a tab or a line feed at every place of a 100-base sequence and its qualities:
// the line is plain exactly when the byte is a base letter, '=' or '*' in the sequence, or
// visible in the qualities, and htslib then reads the same fields.
TEST(PlainSamLine, SequenceAndQualityBytesAreCheckedAtEveryPlace) {
  Htslib htslib;
  const ReferenceNumbers references(referenceNames());
  const std::string seq(100, 'C'), qual(100, 'F');
  const std::string head = "r9\t0\tT11\t7\t3\t100M\t*\t0\t0\t";
  const std::string base = head + seq + "\t" + qual + "\tAS:i:-3";
  const std::string bases = "ACGTNacgtn=*";
  for (std::size_t at = head.size(); at < head.size() + 201; ++at) {
    if (at == head.size() + 100) continue;  // the tab between them
    const bool inSequence = at < head.size() + 100;
    for (int byte = 1; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      if (c == '\t' || c == '\n') continue;
      std::string line = base;
      line[at] = c;
      const bool expected =
          inSequence ? bases.find(c) != std::string::npos && c != '*' : byte >= '!' && byte <= '~';
      std::string_view name;
      AlignmentRecord plain;
      ASSERT_EQ(parsePlainLine(line, references, name, plain), expected)
          << "byte " << byte << " at " << at - head.size();
      if (!expected) continue;
      const bam1_t* parsed = htslib.parse(line);
      ASSERT_NE(parsed, nullptr) << line;
      expectSameFields(line, name, plain, parsed);
    }
  }
}

// The reference number tried first changes nothing but the time: whatever it is, a line reads
// as without it, and one that is read leaves its own reference to try on the next line.
TEST(PlainSamLine, TheReferenceTriedFirstGivesTheSameFields) {
  const ReferenceNumbers references(referenceNames());
  const std::int32_t hints[] = {-1, 0, 1, 2, 17, kReferences - 1, kReferences, 100000};
  std::vector<std::string> lines = mapperLines();
  lines.push_back("r2\t0\tT99\t1\t0\t20M\t*\t0\t0\t*\t*");  // no such reference
  for (const std::string& line : lines) {
    std::string_view name;
    AlignmentRecord expected;
    const bool plain = parsePlainLine(line, references, name, expected);
    for (const std::int32_t hint : hints) {
      std::int32_t tried = hint;
      AlignmentRecord fields;
      ASSERT_EQ(parsePlainLine(line, references, name, fields, tried), plain) << hint << line;
      if (!plain) {
        EXPECT_EQ(tried, hint) << line;
        continue;
      }
      EXPECT_EQ(fields.reference, expected.reference) << hint << line;
      EXPECT_EQ(fields.mateReference, expected.mateReference) << hint << line;
      EXPECT_EQ(tried, expected.reference) << hint << line;
    }
  }
}

}  // namespace
