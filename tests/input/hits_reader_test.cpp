#include "input/hits_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "input/hash.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::TempDir;
using testing::writeFile;

const char* const kMalformed = "Error. Malformed hits file.\n";
const char* const kCannotRead = "Error reading hits file.\n";

/// Everything the reader builds from one file.
struct ReadResult {
  HitsHeader header;
  // The line that ended the header, without its line feed but with a carriage return if it had
  // one: ">r1\r\n" gives ">r1\r".
  std::string firstLine;
  // An id's position here is the number that stands for it in `reads`.
  std::vector<std::string> ids;
  // One list per record, in file order. Numbers are ascending and distinct, and a record without
  // transcripts keeps its place as an empty list.
  std::vector<std::vector<std::int32_t>> reads;
};

ReadResult readPath(const std::string& path, std::size_t blockSize) {
  ReadResult result;
  std::unique_ptr<HitsFile> file = openHitsFile(path, blockSize);
  result.firstLine = readHitsHeader(*file, result.header);
  TranscriptIndex index;
  // The lambda copies each span into a vector of its own, so the result does not depend on how
  // long the reader keeps the storage behind the span.
  readHitRecords(*file, result.firstLine, index, [&](std::span<const std::int32_t> list) {
    result.reads.emplace_back(list.begin(), list.end());
  });
  // Taken after the record pass, which is what fills the index. Ids that occur only in the header
  // get no number.
  result.ids = index.ids();
  return result;
}

ReadResult readText(const std::string& text, std::size_t blockSize = HitsFile::kDefaultBlockSize) {
  // `dir` lives until readPath has returned, so the directory object outlasts the reading of the
  // file in it.
  TempDir dir;
  return readPath(writeFile(dir.file("test.hits"), text), blockSize);
}

/// The message of the InputError that reading `text` throws, or "" when it reads fine.
std::string readError(const std::string& text) {
  return testing::inputErrorMessage([&] { readText(text); });
}

/// The three header tables as one line: "T1=1500 T2=800; G1:T1,T2 G2:; [T1,T2] []".
std::string describe(const HitsHeader& header) {
  std::vector<std::string> lengths;
  for (const auto& [id, length] : header.catalogue)
    lengths.push_back(id + "=" + std::to_string(length));
  // Sorting makes the text independent of the catalogue's iteration order. Entries compare as
  // strings, so "T10=5" comes before "T2=5". The genes below are not sorted, as their map already
  // yields them by id.
  std::sort(lengths.begin(), lengths.end());
  std::string text;
  for (const std::string& entry : lengths) text += (text.empty() ? "" : " ") + entry;
  // The semicolons are written even for empty tables, so a header without lines gives ";;" and a
  // missing table cannot be mistaken for another.
  text += ";";
  for (const auto& [gene, isoforms] : header.genes) {
    text += " " + gene + ":";
    for (std::size_t i = 0; i < isoforms.size(); ++i) text += (i ? "," : "") + isoforms[i];
  }
  text += ";";
  for (const std::vector<std::string>& group : header.groups) {
    text += " [";
    for (std::size_t i = 0; i < group.size(); ++i) text += (i ? "," : "") + group[i];
    text += "]";
  }
  return text;
}

/// The reads as "(0,1) (2) ()".
std::string describe(const std::vector<std::vector<std::int32_t>>& reads) {
  std::string text;
  for (const std::vector<std::int32_t>& list : reads) {
    // Empty text marks the first read. Each read adds at least "()", so an empty list still shows
    // and still counts as a predecessor.
    text += text.empty() ? "(" : " (";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + std::to_string(list[i]);
    text += ")";
  }
  return text;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Numbers follow first sight in the records: T1 is 0, T2 is 1, T3 is 2. read3 names T2, T1, T2 and
// still yields (0,1), because a record's list is sorted and free of repeats.
TEST(HitsReader, WorkedExample) {
  const ReadResult r = readText(
      "@TranscriptMetaData T1 1500 true\n"
      "@TranscriptMetaData T2 1500 true\n"
      "@TranscriptMetaData T3 800 true\n"
      "@GeneIsoforms G1 T1 T2\n"
      "@GeneIsoforms G2 T3\n"
      "@IdenticalTranscripts T1 T2\n"
      ">read1\nT1\nT2\n>read2\nT3\n>read3\nT2\nT1\nT2\n");
  EXPECT_EQ(describe(r.header), "T1=1500 T2=1500 T3=800; G1:T1,T2 G2:T3; [T1,T2]");
  EXPECT_EQ(r.firstLine, ">read1");
  EXPECT_EQ(joined(r.ids), "T1 T2 T3");
  EXPECT_EQ(describe(r.reads), "(0,1) (2) (0,1)");
}

TEST(HitsReader, HeaderLinesAccepted) {
  struct Case {
    const char* name;
    const char* text;
    // Expected header in the form that describe gives: lengths, then genes, then groups.
    const char* header;
    const char* firstLine;
  };
  // The cases fix which line or word counts. A second line for the same transcript or gene is
  // dropped whole, so T1 keeps 1000 and G1 keeps T1 alone, while each @IdenticalTranscripts line
  // adds a group, even an empty one. Only a line feed ends a line; a carriage return is white
  // space between header words but stays in the first read line.
  const Case cases[] = {
      {"no header lines", ">r1\nT1\n", ";;", ">r1"},
      {"mixed order",
       "@GeneIsoforms G1 T1\n@IdenticalTranscripts T1 T2\n@TranscriptMetaData T1 1500 true\n>r1\n",
       "T1=1500; G1:T1; [T1,T2]", ">r1"},
      {"first line of a transcript or gene wins",
       "@TranscriptMetaData T1 1000 true\n@GeneIsoforms G1 T1\n@TranscriptMetaData T1 2000 x\n"
       "@GeneIsoforms G1 T2 T3\n>r1\n",
       "T1=1000; G1:T1;", ">r1"},
      {"one group per line, empty and repeated ones included",
       "@IdenticalTranscripts T1 T2\n@IdenticalTranscripts\n@IdenticalTranscripts T1 T2\n>r1\n",
       ";; [T1,T2] [] [T1,T2]", ">r1"},
      {"gene alone and duplicate isoforms", "@GeneIsoforms G2 T1 T1\n@GeneIsoforms G1\n>r1\n",
       "; G1: G2:T1;", ">r1"},
      // A transcript counts once in a gene or a group, however often its line lists it.
      {"repeated ids keep their first place",
       "@GeneIsoforms G1 T2 T1 T2 T3 T1\n@IdenticalTranscripts T1 T1\n"
       "@IdenticalTranscripts T3 T2 T3 T2\n>r1\n",
       "; G1:T2,T1,T3; [T1] [T3,T2]", ">r1"},
      {"ids that differ only in case or by a prefix are distinct",
       "@IdenticalTranscripts T1 t1 T1 T1.1 T\n>r1\n", ";; [T1,t1,T1.1,T]", ">r1"},
      {"length word with letters, sign, or none",
       "@TranscriptMetaData A 1500bp true\n@TranscriptMetaData B bp true\n"
       "@TranscriptMetaData C -7 true\n@TranscriptMetaData D +12 true\n>r1\n",
       "A=1500 B=0 C=-7 D=12;;", ">r1"},
      {"every kind of white space, leading too",
       " \t@TranscriptMetaData\tT1\v1500\f true extra words\r\n\f@GeneIsoforms  G1\tT1 \r\n>r1\r\n",
       "T1=1500; G1:T1;", ">r1\r"},
      {"first read line is taken whole", "@IdenticalTranscripts T1\n>r1 T9 T8\nT1\n", ";; [T1]",
       ">r1 T9 T8"},
      {"first read line without a line feed", "@IdenticalTranscripts T1\n>r1", ";; [T1]", ">r1"},
  };
  for (const Case& c : cases) {
    const ReadResult r = readText(c.text);
    EXPECT_EQ(describe(r.header), c.header) << c.name;
    EXPECT_EQ(r.firstLine, c.firstLine) << c.name;
  }
}

// All of these give the same message. A metadata line needs its fourth word and a gene line its
// gene id, whereas a bare @IdenticalTranscripts is accepted above. The header must end at a line
// whose very first byte is '>', so " >r1" and a file without a record both fail.
TEST(HitsReader, HeaderLinesRejected) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"no record after the header", "@TranscriptMetaData T1 1 true\n"},
      {"no record, no final line feed", "@TranscriptMetaData T1 1 true"},
      {"empty line", "\n>r1\n"},
      {"blank line", " \t\r\n>r1\n"},
      {"keyword in other case", "@transcriptmetadata T1 1 true\n>r1\n"},
      {"keyword with a trailing colon", "@GeneIsoforms: G1 T1\n>r1\n"},
      {"unknown keyword after valid lines", "@TranscriptMetaData T1 1 true\n@Foo T1\n>r1\n"},
      {"transcript word before the first record", "T1\n>r1\n"},
      {"metadata line of three words", "@TranscriptMetaData T1 1500\n>r1\n"},
      {"gene line of one word", "@GeneIsoforms\n>r1\n"},
      {"white space before the first read word", " >r1\nT1\n"},
      {"length above 2^31 - 1", "@TranscriptMetaData T1 2147483648 true\n>r1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(readError(c.text), kMalformed) << c.name;
}

// The value is an optional sign and the digits directly after it; the rest is ignored, so "12-3"
// gives 12, and no digits give 0. Leading zeros do not count towards overflow: the word of many
// zeros before a 1 is still 1.
TEST(HitsReader, ParseLength) {
  struct Case {
    const char* word;
    std::int32_t value;
  };
  const Case cases[] = {
      {"1500", 1500},
      {"1500bp", 1500},
      {"bp", 0},
      {"-", 0},
      {"+x", 0},
      {"12-3", 12},
      {"-7", -7},
      {"+12", 12},
      {"0001500", 1500},
      {"000000000000000000001", 1},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLength(c.word), c.value) << c.word;
  // One past each end of the 32-bit range, and a number too large for 64 bits as well, so the
  // range check cannot rely on a wider integer holding the value.
  for (const char* word : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    EXPECT_THROW(parseLength(word), InputError) << word;
  }
}

TEST(HitsReader, LongLinesListEachIdOnce) {
  // Lines of more ids than a short list search takes: each id once, in its first place.
  std::string ids, expected;
  // The 40 rounds name T0 to T24 and then T0 to T14 again, with an extra T0 after every third one.
  // New ids turn up in number order during the first 25 rounds, so the expected list is simply T0
  // to T24.
  for (int i = 0; i < 40; ++i) {
    ids += " T" + std::to_string(i % 25) + (i % 3 == 0 ? " T0" : "");
    if (i < 25) expected += (i ? "," : "") + ("T" + std::to_string(i));
  }
  const ReadResult r =
      readText("@GeneIsoforms G1" + ids + "\n@IdenticalTranscripts" + ids + "\n>r1\n");
  EXPECT_EQ(describe(r.header), "; G1:" + expected + "; [" + expected + "]");
}

// Exponent notation here means an optional sign, digits, an optional point with or without digits
// after it, e or E, an optional sign, and digits up to the end of the word. It is recognised
// before the range check: "99999999999e3" gets this message although its leading digits alone
// exceed 32 bits.
TEST(HitsReader, LengthInExponentNotationEndsTheRunNamingItsLine) {
  // A script may write 1000 as 1e3 or 1.2e+03; the rule of leading digits would read 1.
  for (const char* word : {"1e3", "1E3", "1.2e+03", "1.5E-2", "1.e3", "2e0", "+1e3", "-1e3",
                           "0001500e00", "99999999999e3"}) {
    // The offending word stands on the third line, after a valid metadata line and a gene line, so
    // the number in the message must count header lines of every kind.
    const std::string text =
        "@TranscriptMetaData T1 1500 true\n@GeneIsoforms G1 T2\n"
        "@TranscriptMetaData T2 " +
        std::string(word) + " true\n>r1\nT1\n";
    EXPECT_EQ(readError(text), "Error: line 3 of the hits file gives 'T2' the length '" +
                                   std::string(word) +
                                   "' in exponent notation; write lengths as whole numbers of "
                                   "bases.\n")
        << word;
  }
  // Every other length word reads as before, by its leading digits.
  struct Case {
    const char* word;
    std::int32_t length;
  };
  // Near misses, each breaking the form in one place: "1e" has no exponent digits, ".5e3" no digit
  // before the point, "1.2.3e3" a second point, and "1e3bp" letters after the exponent.
  const Case cases[] = {{"1500bp", 1500}, {"1e3bp", 1}, {"1e", 1},   {"1e+", 1},    {"1.5", 1},
                        {"1.2.3e3", 1},   {"e3", 0},    {".5e3", 0}, {"0x1e3", 0},  {"1ee3", 1},
                        {"1e3.0", 1},     {"1e+-3", 1}, {"1d3", 1},  {"1500", 1500}};
  for (const Case& c : cases) {
    const ReadResult r =
        readText("@TranscriptMetaData T1 " + std::string(c.word) + " true\n>r1\nT1\n");
    EXPECT_EQ(r.header.catalogue.at("T1"), c.length) << c.word;
    EXPECT_FALSE(isExponentNotation(c.word)) << c.word;
  }
}

TEST(HitsReader, HeaderLineHasNoLengthLimit) {
  std::string line = "@IdenticalTranscripts";
  // Each id adds 16 bytes with its space, so the line grows to about 48,000 bytes. The assertion
  // below keeps the test meaningful if the ids are ever shortened.
  for (int i = 0; i < 3000; ++i) line += " ENST" + std::to_string(10000000000 + i);
  ASSERT_GT(line.size(), 16383u);
  const ReadResult r = readText(line + "\n>r1\n");
  // An assertion rather than an expectation, because the next lines index the first group.
  ASSERT_EQ(r.header.groups.size(), 1u);
  EXPECT_EQ(r.header.groups[0].size(), 3000u);
  EXPECT_EQ(r.header.groups[0].back(), "ENST10000002999");
}

TEST(HitsReader, RecordLayouts) {
  struct Case {
    const char* name;
    const char* records;
    const char* ids;
    const char* reads;
  };
  // The usual layout and the layouts that must read the same.
  const char* const ids = "T1 T2 T3";
  const char* const reads = "(0,1) (2) (0,1) ()";
  // A word that starts with '>' opens a record even in the middle of a line, as in "T2 >r4". Other
  // words on the first read line are ignored, but on later read lines they are transcripts: in
  // ">r2 T9" the T9 is counted and gets number 1.
  const Case cases[] = {
      {"usual layout", ">r1\nT1\nT2\n>r2\nT3\n>r3\nT2\nT1\nT2\n>r4\n", ids, reads},
      {"CR LF", ">r1\r\nT1\r\nT2\r\n>r2\r\nT3\r\n>r3\r\nT2\r\nT1\r\nT2\r\n>r4\r\n", ids, reads},
      {"no final line feed", ">r1\nT1\nT2\n>r2\nT3\n>r3\nT2\nT1\nT2\n>r4", ids, reads},
      {"ids on later read lines", ">r1\nT1 T2\n>r2 T3\n>r3\tT2 T1\nT2 >r4", ids, reads},
      {"blank lines and tabs", ">r1\n\nT1\n\n\tT2\n\n>r2\n \nT3\n>r3\nT2\nT1\nT2\n\n>r4\n\n\n", ids,
       reads},
      {"duplicates within a record", ">r1\nT1\nT1\nT2\nT1\n>r2\nT3\nT3\n>r3\nT2\nT1\nT2\n>r4\n",
       ids, reads},
      {"words after the first read name", ">r1 T9 T8\nT1\nT2\n>r2\nT3\n>r3\nT2\nT1\nT2\n>r4\n", ids,
       reads},
      {"same and empty read names", ">\nT1\nT2\n>\nT3\n>r\nT2\nT1\nT2\n>r", ids, reads},
      // Layouts with results of their own.
      {"later read line words are transcripts", ">r1 T9\nT1\n>r2 T9\nT1\n", "T1 T9", "(0) (0,1)"},
      {"numbers follow the records, not the header", ">r1\nT3\n>r2\nT1\nT3\n", "T3 T1",
       "(0) (0,1)"},
      {"last id without a line feed", ">r1\nT1\n>r2\nT2", "T1 T2", "(0) (1)"},
      {"one read line only", ">r1", "", "()"},
  };
  // The header lists T1, T2, T3 in that order, so the case whose records begin with T3 shows that
  // T3 becomes 0 regardless.
  const std::string header =
      "@TranscriptMetaData T1 1500 true\n@TranscriptMetaData T2 1500 true\n"
      "@TranscriptMetaData T3 800 true\n";
  for (const Case& c : cases) {
    const ReadResult r = readText(header + c.records);
    EXPECT_EQ(joined(r.ids), c.ids) << c.name;
    EXPECT_EQ(describe(r.reads), c.reads) << c.name;
  }
}

const char* const kCutShort =
    "Error reading hits file: it ends before the end line that its header announces; the "
    "program that wrote it stopped early.\n";

// A header line "@EndRecord" announces the end line ">@EndRecord N" after the N records: the
// records read as those of the same file without both lines, at every block size.
TEST(HitsReader, AnnouncedEndLineEndsTheRecords) {
  const std::string header = "@TranscriptMetaData T1 1500 true\n@TranscriptMetaData T2 800 true\n";
  const std::string records = ">r1\nT1\nT2\n>r2\nT2\n>r3\n";
  const ReadResult plain = readText(header + records);
  struct Case {
    const char* name;
    std::string end;  // after the records
  };
  const Case cases[] = {
      {"end line", ">@EndRecord 3\n"},
      {"without its line feed", ">@EndRecord 3"},
      {"CR LF and blanks", ">@EndRecord \t3\r\n\n \n"},
  };
  for (const Case& c : cases) {
    for (std::size_t blockSize :
         {std::size_t{1}, std::size_t{5}, std::size_t{64}, HitsFile::kDefaultBlockSize}) {
      TempDir dir;
      const ReadResult r = readPath(
          writeFile(dir.file("end.hits"), header + "@EndRecord\n" + records + c.end), blockSize);
      EXPECT_EQ(r.ids, plain.ids) << c.name << ", block " << blockSize;
      EXPECT_EQ(r.reads, plain.reads) << c.name << ", block " << blockSize;
    }
  }
  // Without the announcement such a line is a read of that name, as in any file of old.
  const ReadResult old = readText(header + records + ">@EndRecord 3\n");
  EXPECT_EQ(joined(old.ids), "T1 T2 3");
  EXPECT_EQ(describe(old.reads), "(0,1) (1) () (2)");
}

TEST(HitsReader, AnnouncedEndLineMissingOrWrongIsAnError) {
  const std::string header = "@TranscriptMetaData T1 1500 true\n@EndRecord\n";
  struct Case {
    const char* name;
    std::string records;
    std::string error;
  };
  const Case cases[] = {
      {"no end line", ">r1\nT1\n>r2\nT1\n", kCutShort},
      {"cut inside the end line's first word", ">r1\nT1\n>r2\nT1\n>@EndRec", kCutShort},
      {"no number", ">r1\nT1\n>r2\nT1\n>@EndRecord\n",
       "Error reading hits file: its end line gives no number of records.\n"},
      {"another number", ">r1\nT1\n>r2\nT1\n>@EndRecord 12\n",
       "Error reading hits file: its end line gives '12' as the number of records, but 2 come "
       "before it.\n"},
      {"words after the end line", ">r1\nT1\n>@EndRecord 1\nT1\n", kMalformed},
      {"a record after the end line", ">r1\nT1\n>@EndRecord 1\n>r2\n", kMalformed},
      {"end line in place of the first record", ">@EndRecord 0\n", kMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(readError(header + c.records), c.error) << c.name;
}

// A stream cut at any byte, as `head -c` or a killed writer leaves it, is refused: only the
// last line feed may go.
TEST(HitsReader, EveryCutOfAnAnnouncedFileIsRefused) {
  const std::string text =
      "@TranscriptMetaData T1 1500 true\n@TranscriptMetaData T2 800 true\n@GeneIsoforms G1 T1 "
      "T2\n@EndRecord\n>r1\nT1\nT2\n>r2\nT2\n>r10\nT1\n>@EndRecord 3\n";
  ASSERT_EQ(readError(text), "");
  ASSERT_EQ(readError(text.substr(0, text.size() - 1)), "");
  for (std::size_t size = 0; size + 1 < text.size(); ++size)
    EXPECT_NE(readError(text.substr(0, size)), "") << "cut after " << size << " bytes";
}

TEST(HitsReader, WhiteSpaceIsExactlySixBytes) {
  // Every byte value between two letters of a transcript word, in the header and the records.
  const std::string whiteSpace = " \t\n\v\f\r";
  for (int byte = 0; byte < 256; ++byte) {
    const std::string word = std::string("ENST00000123456.1") + static_cast<char>(byte) + "X";
    // The search covers the six characters and not the string's terminator, so byte 0 counts as
    // part of a word.
    const bool separates = whiteSpace.find(static_cast<char>(byte)) != std::string::npos;
    // A line feed would end the header line, so that line leaves it out.
    const bool lineFeed = byte == '\n';
    const ReadResult r =
        readText((lineFeed ? "" : "@IdenticalTranscripts " + word + "\n") + ">r1\n" + word + "\n");
    if (!lineFeed) {
      // One group in either case: a separating byte splits the word into two ids, any other byte
      // leaves a single id.
      EXPECT_EQ(r.header.groups.at(0).size(), separates ? 2u : 1u) << byte;
    }
    EXPECT_EQ(joined(r.ids), separates ? "ENST00000123456.1 X" : word) << byte;
  }
}

TEST(HitsReader, ReadsTheSameAtEveryBlockSize) {
  // Words of many lengths, one longer than most blocks, and CR LF ends: at small block sizes
  // nearly every word and line crosses a block boundary.
  std::string text = "@TranscriptMetaData ENST00000123456.1 1500 true\r\n@GeneIsoforms G1 " +
                     std::string(300, 'L') + " ENST00000123456.1\n>SRR1234567.1 x\n";
  for (int read = 0; read < 200; ++read) {
    // Every third read line carries an id of its own and ends in CR LF. Where the last hit of a
    // read ends in a space, the next read name follows on the same line.
    text += ">SRR1234567." + std::to_string(read) +
            (read % 3 ? "\n" : " T" + std::to_string(read) + "\r\n");
    for (int hit = 0; hit <= read % 5; ++hit) {
      text += "ENST" + std::to_string(10000000 + (read * 7 + hit * 13) % 97) + "." +
              std::to_string(hit) + (hit % 2 ? " " : "\n");
    }
    if (read % 17 == 0) text += std::string(150, 'X') + "\n";
  }
  TempDir dir;
  const std::string path = writeFile(dir.file("blocks.hits"), text);
  const ReadResult whole = readPath(path, HitsFile::kDefaultBlockSize);
  // 200 generated reads and the one opened by the line before the loop. These checks keep the
  // comparisons below from passing on two equally wrong or empty results.
  ASSERT_EQ(whole.reads.size(), 201u);
  ASSERT_EQ(whole.header.genes.at("G1").front(), std::string(300, 'L'));
  for (std::size_t blockSize : {1, 2, 3, 7, 64, 1000}) {
    const ReadResult r = readPath(path, blockSize);
    EXPECT_EQ(describe(r.header), describe(whole.header)) << blockSize;
    EXPECT_EQ(r.firstLine, whole.firstLine) << blockSize;
    EXPECT_EQ(r.ids, whole.ids) << blockSize;
    EXPECT_EQ(r.reads, whole.reads) << blockSize;
  }
}

/// The words of `text` split at the six white-space bytes, the reference for the scanner.
std::vector<std::string> splitAtWhiteSpace(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text + " ") {
    if (std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

TEST(HitsReader, WordScannerAgreesWithAPlainSplitAtEveryBlockSize) {
  // Words that end exactly at a block's end and at the file's end (with and without white space
  // after them), words longer than a block, runs of white space longer than 64 bytes, and
  // nothing but white space. The scanner's hash of a transcript word must be hashBytes, as the
  // transcript index looks ids up by either.
  const std::string long70(70, 'a'), runOfSpace = std::string(65, ' ') + "\r\n\t\v\f";
  const std::vector<std::string> texts = {
      "T1",
      "T1 ",
      ">r1\nT1\nT2",
      "  \n\t",
      "",
      long70 + "\n" + long70,
      runOfSpace + "T1" + runOfSpace + ">r2" + runOfSpace,
      std::string(63, 'b') + " " + std::string(64, 'c') + "\n" + std::string(129, 'd'),
      ">r1 x\nENST00000123456.1\r\nENST00000123457.2 ENST00000123456.1\n>r2\n",
  };
  TempDir dir;
  for (std::size_t c = 0; c < texts.size(); ++c) {
    const std::string path = writeFile(dir.file("words" + std::to_string(c)), texts[c]);
    const std::vector<std::string> want = splitAtWhiteSpace(texts[c]);
    for (std::size_t blockSize : {1, 2, 3, 7, 63, 64, 65, 1000}) {
      std::unique_ptr<HitsFile> file = openHitsFile(path, blockSize);
      std::vector<std::string> got;
      std::string_view word;
      std::uint64_t hash = 0;
      const auto take = [&] {
        got.emplace_back(word);
        if (word[0] != '>') {
          EXPECT_EQ(hash, hashBytes(word)) << c << " " << word;
        }
      };
      // As the record reader does: the words whole in the buffer, then one across the boundary.
      while (true) {
        if (file->nextWordInBuffer(word, hash)) {
          take();
          continue;
        }
        if (!file->nextWord(word, hash)) break;
        take();
      }
      EXPECT_EQ(got, want) << "text " << c << ", block size " << blockSize;
    }
  }
}

TEST(HitsReader, LongRecordsListEachTranscriptOnce) {
  // Records naming far more transcripts than a read usually hits, each id repeated, in an order
  // of their own; later records name some of the same ids again, and short ones sit between.
  const auto id = [](int i) { return "T" + std::to_string(i); };
  std::string text = ">r0\n";
  std::vector<std::vector<std::int32_t>> expected;
  // The 300 at the front fixes the number of every id used later. The closing 300 names them all
  // again after the shorter records.
  const int sizes[] = {300, 2, 31, 32, 33, 150, 1, 300};
  int record = 0;
  for (const int size : sizes) {
    text += ">r" + std::to_string(++record) + "\n";
    std::vector<std::int32_t> list;
    for (int mention = 0; mention < 3 * size; ++mention) {
      // 7 shares no factor with any of the sizes, so each run of `size` mentions visits every id
      // from 0 to size - 1 once, and three runs name each id three times.
      const int i = (mention * 7 + record) % size;
      text += id(i) + (mention % 5 ? " " : "\n");
      list.push_back(i);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    expected.push_back(list);
  }
  const ReadResult r = readText(text);
  // Numbers follow first sight, which the first record of 300 fixes as i -> number below.
  std::vector<std::int32_t> numberOf(300);
  // The first long record starts at (0 * 7 + 1) % 300 = 1 and steps by 7, so T1 gets number 0 and
  // T8 gets 1.
  for (std::size_t t = 0; t < r.ids.size(); ++t) numberOf[std::stoi(r.ids[t].substr(1))] = t;
  ASSERT_EQ(r.reads.size(), std::size(sizes) + 1);
  EXPECT_TRUE(r.reads[0].empty());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    std::vector<std::int32_t> numbers;
    for (const std::int32_t i : expected[k]) numbers.push_back(numberOf[i]);
    // Ascending ids need not have ascending numbers: T0 is first seen at mention 257 and T1 at
    // mention 0, so the record of two ids turns from {257, 0} into {0, 257}.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(r.reads[k + 1], numbers) << "record of " << sizes[k];
  }
}

TEST(HitsReader, OpenAndReadErrors) {
  TempDir dir;
  const auto openError = [](const std::string& path) {
    return testing::inputErrorMessage([&] { openHitsFile(path); });
  };
  EXPECT_EQ(openError(dir.file("missing.hits")), kCannotRead);
  // The directory itself exists, yet it must be refused on opening with the same message as a
  // missing file.
  EXPECT_EQ(openError(dir.path().string()), kCannotRead);

  // Reading a process's own memory at offset 0 opens fine and then fails in read(2).
  try {
    HitsHeader header;
    readHitsHeader(*openHitsFile("/proc/self/mem"), header);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "Error reading hits file: Input/output error.\n");
  }
}

TEST(HitsReader, TranscriptLength) {
  const ReadResult r = readText("@TranscriptMetaData T1 1500 true\n>r1\nT2\nT1\n");
  TranscriptIndex index;
  index.findOrAdd("T2");
  index.findOrAdd("T1");
  // T2 has number 0 here and no metadata line, so its length is 0 rather than an error. The index
  // is filled by hand in the order of the record.
  EXPECT_EQ(transcriptLength(r.header.catalogue, index, 0), 0);
  EXPECT_EQ(transcriptLength(r.header.catalogue, index, 1), 1500);
}

}  // namespace
}  // namespace talvo
