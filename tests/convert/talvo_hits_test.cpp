// End-to-end tests of the talvo-hits executable on a small hand-made SAM file.
#include <gtest/gtest.h>
#include <htslib/sam.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_hits.hpp"
#include "test_support.hpp"

namespace {

using talvo::testing::asWritten;
using talvo::testing::listDir;
using talvo::testing::readFile;
using talvo::testing::runHits;
using talvo::testing::RunResult;
using talvo::testing::runTalvo;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

std::string data(const std::string& name) { return std::string(TALVO_CONVERT_DATA) + "/" + name; }

/// Rewrites a SAM file as BAM ("wb") or CRAM without reference ("wc") through htslib.
void rewriteSam(const std::string& sam, const std::string& out, const char* mode) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void. A failure ends only the helper and marks the test as failed; the calling test goes on.
  htsFile* in = hts_open(sam.c_str(), "r");
  ASSERT_NE(in, nullptr);
  sam_hdr_t* header = sam_hdr_read(in);
  htsFile* writer = hts_open(out.c_str(), mode);
  ASSERT_NE(writer, nullptr);
  // Only a mode with a 'c' is CRAM, so "wb" and "wz" skip the option. It has to be set before the
  // header is written, as the fixture is converted without a reference FASTA at hand.
  if (std::string(mode).find('c') != std::string::npos) hts_set_opt(writer, CRAM_OPT_NO_REF, 1);
  ASSERT_EQ(sam_hdr_write(writer, header), 0);
  // One record is reused for the whole loop: sam_read1 overwrites it, and it is freed once after
  // the last read.
  bam1_t* record = bam_init1();
  while (sam_read1(in, header, record) >= 0) ASSERT_GE(sam_write1(writer, header, record), 0);
  bam_destroy1(record);
  // Closing flushes what htslib still holds in its buffers and writes the end-of-file block, so a
  // write error may show only here. The result of closing the reader is not needed.
  ASSERT_EQ(hts_close(writer), 0);
  sam_hdr_destroy(header);
  hts_close(in);
}

/// A BAM file whose header has no text and two references of the same name, and one read
/// aligned to the first.
void writeBamOfTwoReferencesNamed(const char* name, const std::string& path) {
  // The binary reference list is filled by hand, because sam_hdr_t keeps it apart from the header
  // text. With no text there are no @SQ lines, and a message about the names can only count
  // references.
  sam_hdr_t* header = sam_hdr_init();
  header->n_targets = 2;
  // sam_hdr_destroy releases these arrays and the names in them with free, so they must come from
  // malloc and strdup, not from new.
  header->target_name = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  header->target_len = static_cast<std::uint32_t*>(std::malloc(2 * sizeof(std::uint32_t)));
  for (int r = 0; r < 2; ++r) {
    header->target_name[r] = strdup(name);
    header->target_len[r] = 100;
  }
  htsFile* out = hts_open(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(sam_hdr_write(out, header), 0);
  bam1_t* record = bam_init1();
  // The arguments give a name of 2 characters, flag 0, reference 0, position 0 and mapping quality
  // 30, with no CIGAR, mate, bases or tags. Reference 0 is the first of the two that share the
  // name.
  ASSERT_GE(bam_set1(record, 2, "r1", 0, 0, 0, 30, 0, nullptr, -1, -1, 0, 0, nullptr, nullptr, 0),
            0);
  ASSERT_GE(sam_write1(out, header, record), 0);
  bam_destroy1(record);
  ASSERT_EQ(hts_close(out), 0);
  sam_hdr_destroy(header);
}

// The result is empty when the file cannot be opened, so a missing file shows up as a failed
// comparison in the test that called.
std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string text;
  char chunk[4096];
  // gzread gives the number of bytes after decompression, 0 at the end and a negative number on an
  // error; the last two both end the loop. Only `got` bytes of the chunk are valid, so the append
  // needs the count.
  int got;
  while (file != nullptr && (got = gzread(file, chunk, sizeof chunk)) > 0) text.append(chunk, got);
  if (file != nullptr) gzclose(file);
  return text;
}

/// The fixture's header lines without gene and group lines, and the records of a default run.
const std::string kLengthLines =
    "@TranscriptMetaData T1 60 true\n@TranscriptMetaData T2 60 true\n"
    "@TranscriptMetaData T3 40 true\n@TranscriptMetaData T4 80 true\n"
    "@TranscriptMetaData T5 40 true\n@TranscriptMetaData T6 80 true\n";
// Eight records in input order. The fixture's other three reads, r3, p3 and p4, are missing
// because a default run leaves out reads without a counted alignment.
const std::string kDefaultRecords =
    ">r1\nT1\nT2\n>r2\nT3\n>p1\nT1\n>p2\nT3\nT4\n>r4\nT5\nT4\n>r5\nT4\nT1\n>r6\nT1\n>r7\nT6\n";

TEST(TalvoHits, ConvertsTheFixtureToTheExpectedHitsFile) {
  // No `-o` is given, so the hits file comes on standard output. The summary goes to standard
  // error, which keeps the two apart and lets both be compared whole.
  const RunResult run = runHits({"--genes", data("genes.gtf"), "--transcripts",
                                 data("transcripts.fa"), data("alignments.sam")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, readFile(data("alignments.hits")));
  // The counts must add up: 8 records written and 3 reads left out make the 11 reads.
  EXPECT_EQ(run.err, "talvo-hits " TALVO_VERSION
                     ": 11 reads in 25 alignment records; 8 hit records written, 3 reads "
                     "without an alignment left out\n");
}

// The three appended pairs raise the fixture's 11 reads in 25 records to 14 reads in 29 records,
// as m2 has two. By default 8 are written, 3 are unaligned and 3 lack a mate, together 14.
TEST(TalvoHits, SummaryCountsPairsWhoseOtherMateHasNoRecord) {
  TempDir dir;
  // The fixture, whose reads r3, p3 and p4 have no counted alignment, and three pairs of which
  // one mate's records are missing: a first mate, a second mate with a secondary alignment, and
  // a discordant first mate.
  const std::string sam = readFile(data("alignments.sam")) +
                          "m1\t99\tT1\t10\t1\t20M\t=\t30\t40\t*\t*\n"
                          "m2\t163\tT2\t30\t1\t20M\t=\t10\t-40\t*\t*\n"
                          "m2\t419\tT4\t30\t1\t20M\t=\t10\t-40\t*\t*\n"
                          "m3\t65\tT1\t5\t0\t20M\tT2\t5\t0\t*\t*\n";
  // The flags decide what the added records are. 99 (1+2+32+64) is a first mate of a proper pair,
  // 163 (1+2+32+128) a second mate, 419 is 163 with the secondary bit 256, and 65 (1+64) a first
  // mate without the proper-pair bit.
  const std::string path = writeFile(dir.file("mates.sam"), sam);
  const std::string version = "talvo-hits " TALVO_VERSION ": ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string summary;
  };
  // Building this array also writes only.sam, in its third entry; the fourth entry reads the same
  // file by name. It holds the header, one aligned r1 and the four added records, hence 4 reads in
  // 5 records. With `--min-mapq 1` the split changes from 1+3 to 1+1+2, because m3 has quality 0
  // and moves from the pairs to the unaligned reads.
  const Case cases[] = {
      {"left out",
       {path},
       "14 reads in 29 alignment records; 8 hit records written, 3 reads without an alignment "
       "and 3 pairs whose other mate has no record left out\n"},
      {"kept",
       {"--keep-unaligned", path},
       "14 reads in 29 alignment records; 14 hit records written, 6 of them without transcripts "
       "(3 of them pairs whose other mate has no record)\n"},
      {"no read without an alignment but those pairs",
       {writeFile(dir.file("only.sam"), sam.substr(0, sam.find("r1\t")) +
                                            "r1\t0\tT1\t5\t1\t20M\t*\t0\t0\t*\t*\n" +
                                            sam.substr(sam.find("m1\t")))},
       "4 reads in 5 alignment records; 1 hit records written, 3 pairs whose other mate has no "
       "record left out\n"},
      // m3's one record is below the mapping quality: a read without an alignment.
      {"a mate alone below the mapping quality",
       {"--min-mapq", "1", dir.file("only.sam")},
       "4 reads in 5 alignment records; 1 hit records written, 1 reads without an alignment and 2 "
       "pairs whose other mate has no record left out\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = runHits(c.args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    // The whole of standard error is compared, so an extra warning would fail the case too.
    EXPECT_EQ(run.err, version + c.summary) << c.name;
  }
}

TEST(TalvoHits, EveryInputFormGivesTheSameHitsFile) {
  TempDir dir;
  // The BAM and CRAM files are made from the fixture at run time, so a change to the SAM file
  // reaches the other forms without further work.
  rewriteSam(data("alignments.sam"), dir.file("a.bam"), "wb");
  rewriteSam(data("alignments.sam"), dir.file("a.cram"), "wc");
  const std::string expected = readFile(data("alignments.hits"));
  // These options are the ones that the expected file was made with: without them the header would
  // lack the gene lines and the comparison could not hold.
  const std::vector<std::string> maps = {"--genes", data("genes.gtf"), "--transcripts",
                                         data("transcripts.fa")};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string standardInput;  // file given on standard input, if any
  };
  // Two of the cases read standard input, once through the name "-" and once with no file named.
  // In both, the path in the last field is only what the shell pipes in; talvo-hits never sees it.
  const Case cases[] = {
      {"BAM file", {dir.file("a.bam")}, ""},
      {"CRAM file", {dir.file("a.cram")}, ""},
      {"BAM file on three threads", {"-@", "3", dir.file("a.bam")}, ""},
      {"SAM file on two threads", {"--threads", "2", data("alignments.sam")}, ""},
      {"BAM on standard input", {"-@", "2", "-"}, dir.file("a.bam")},
      {"SAM on standard input, no file named", {}, data("alignments.sam")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = maps;
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An empty `standardInput` starts the program directly. Otherwise it runs behind `cat`, so the
    // input cannot be rewound after its format has been detected.
    const RunResult run = runHits(args, c.standardInput);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, expected) << c.name;
  }
  // The same run with the gene table in place of the GTF. It is kept out of the loop because
  // `maps` already names the GTF.
  const RunResult withTable = runHits({"--genes", data("genes.tsv"), "--transcripts",
                                       data("transcripts.fa"), data("alignments.sam")});
  EXPECT_EQ(withTable.out, expected) << "a two-column gene table gives the same genes as the GTF";
}

// The two-column tables in use hold transcript then gene (tximport's tx2gene) or gene then
// transcript (RSEM's map), some with a header line; all give the genes of the GTF.
TEST(TalvoHits, GeneTablesInEitherOrderGiveTheSameGenes) {
  TempDir dir;
  const std::string table = readFile(data("genes.tsv"));
  std::string swapped;
  // Each line must hold a tab and end in a newline. A last line without one would make `end` npos,
  // and npos + 1 wraps to 0, so the loop would start over.
  for (size_t at = 0; at < table.size();) {
    const size_t tab = table.find('\t', at), end = table.find('\n', at);
    // For a line "T1\tG1\n" at 0, `tab` is 2 and `end` is 5: substr(3, 2) gives "G1" and substr(0,
    // 2) gives "T1", so the line becomes "G1\tT1\n".
    swapped += table.substr(tab + 1, end - tab - 1) + "\t" + table.substr(at, tab - at) + "\n";
    at = end + 1;
  }
  const std::string expected = readFile(data("alignments.hits"));
  // The plain transcript-then-gene table without a header is not listed, as the test of the input
  // forms already runs it.
  const std::pair<const char*, std::string> maps[] = {
      {"transcript, gene with a header", "transcript_id\tgene_id\n" + table},
      {"gene, transcript", swapped},
      {"gene, transcript with a header", "gene_id\ttranscript_id\n" + swapped},
  };
  for (const auto& [name, text] : maps) {
    // map.tsv is overwritten for each case. The expected file is always the one made with the GTF,
    // so a table read in the wrong order would swap genes and transcripts and fail.
    const RunResult run = runHits({"--genes", writeFile(dir.file("map.tsv"), text), "--transcripts",
                                   data("transcripts.fa"), data("alignments.sam")});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.out, expected) << name;
  }
}

// Only the records vary between the cases; the length lines stay the same, because none of these
// options changes an effective length.
TEST(TalvoHits, OptionsChooseTheRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string records;
  };
  // The score cases widen the set of hits kept for a read: r1 gains T4 only at delta 8, while p1
  // gains T2 already at delta 1. The quality filter can leave a read with fewer hits, as r5 keeps
  // T1 and loses T4. An empty record is a name line with no transcripts after it.
  const Case cases[] = {
      {"score delta 8 keeps r1's worse hit on T4",
       {"--score-delta", "8"},
       ">r1\nT1\nT2\nT4\n>r2\nT3\n>p1\nT1\nT2\n>p2\nT3\nT4\n>r4\nT5\nT4\n>r5\nT4\nT1\n>r6\nT1\n"
       ">r7\nT6\n"},
      {"score delta 1 keeps the pair on T2, whose mates score 0 and -3",
       {"--score-delta", "1"},
       ">r1\nT1\nT2\n>r2\nT3\n>p1\nT1\nT2\n>p2\nT3\nT4\n>r4\nT5\nT4\n>r5\nT4\nT1\n>r6\nT1\n"
       ">r7\nT6\n"},
      {"mapping quality 10 drops the low-quality alignments",
       {"--min-mapq", "10"},
       ">r2\nT3\n>r5\nT1\n>r6\nT1\n>r7\nT6\n"},
      {"kept unaligned reads are empty records in input order",
       {"--keep-unaligned"},
       ">r1\nT1\nT2\n>r2\nT3\n>r3\n>p1\nT1\n>p2\nT3\nT4\n>p3\n>r4\nT5\nT4\n>r5\nT4\nT1\n>r6\nT1\n"
       ">p4\n>r7\nT6\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(data("alignments.sam"));
    const RunResult run = runHits(args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    // The strings above leave out the end lines. `asWritten` puts the first "@EndRecord" before
    // the first '>' and appends the one with the record count, so a case need not give that
    // number.
    EXPECT_EQ(run.out, asWritten(kLengthLines + c.records)) << c.name;
  }
}

// The effective length is the length minus the mean plus 1, and not less than 1. For a mean of 30,
// T1 gives 60 - 30 + 1 = 31, T3 gives 40 - 30 + 1 = 11 and T4 gives 80 - 30 + 1 = 51.
TEST(TalvoHits, FragmentLengthWritesEffectiveLengthsOfAtLeastOne) {
  const RunResult run = runHits({"--fragment-length", "30", data("alignments.sam")});
  // The header ends where the first record's '>' stands, so the comparison covers just the length
  // lines and the line that closes the header.
  EXPECT_EQ(run.out.substr(0, run.out.find('>')),
            "@TranscriptMetaData T1 31 true\n@TranscriptMetaData T2 31 true\n"
            "@TranscriptMetaData T3 11 true\n@TranscriptMetaData T4 51 true\n"
            "@TranscriptMetaData T5 11 true\n@TranscriptMetaData T6 51 true\n@EndRecord\n");
  const RunResult longFragments = runHits({"--fragment-length", "50", data("alignments.sam")});
  // For a mean of 50, T3 would come to 40 - 50 + 1 = -9 and is raised to 1, while T4 gets 80 - 50
  // + 1 = 31.
  EXPECT_NE(longFragments.out.find("@TranscriptMetaData T3 1 true\n"), std::string::npos);
  EXPECT_NE(longFragments.out.find("@TranscriptMetaData T4 31 true\n"), std::string::npos);
  // Effective lengths of 1 are said, naming their transcripts; others are not.
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the warning. T3 and T5 are named because they are the two transcripts of 40 bases.
  EXPECT_EQ(longFragments.err.rfind("talvo-hits: warning: 2 transcripts get the effective length "
                                    "1, too short for fragments of 50 bases (T3, T5); ",
                                    0),
            0u)
      << longFragments.err;
  EXPECT_EQ(std::count(longFragments.err.begin(), longFragments.err.end(), '\n'), 2)
      << "the warning, then the summary line: " << longFragments.err;
}

// T2 is 150 bases long, too short for most fragments of 120 +- 20 bases: s1 and s2 lie where
// their fragment would run off T2, s3 has no other transcript, and q1 is a pair on T2.
TEST(TalvoHits, FragmentSdWritesTheLengthsOfTheFragmentsThatFitAndPlacesSingleReads) {
  TempDir dir;
  // A forward read fixes the start of its fragment: s1 at 61 on T2 leaves 150 - 61 + 1 = 90 bases,
  // s3 at 101 leaves 50. A reverse read fixes the end: s2 covers 1 to 20 on T2, which leaves 20
  // bases, but ends at 200 on T1. For q1 both ends are known, 60 bases apart.
  const std::string sam = writeFile(dir.file("short.sam"),
                                    "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:T1\tLN:300\n"
                                    "@SQ\tSN:T2\tLN:150\n"
                                    "s1\t0\tT1\t1\t1\t20M\t*\t0\t0\t*\t*\tAS:i:0\n"
                                    "s1\t256\tT2\t61\t1\t20M\t*\t0\t0\t*\t*\tAS:i:0\n"
                                    "s2\t16\tT2\t1\t1\t20M\t*\t0\t0\t*\t*\tAS:i:0\n"
                                    "s2\t272\tT1\t181\t1\t20M\t*\t0\t0\t*\t*\tAS:i:0\n"
                                    "s3\t0\tT2\t101\t1\t20M\t*\t0\t0\t*\t*\tAS:i:0\n"
                                    "q1\t99\tT2\t1\t1\t20M\t=\t41\t60\t*\t*\tAS:i:0\n"
                                    "q1\t147\tT2\t41\t1\t20M\t=\t1\t-60\t*\t*\tAS:i:0\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string expected;
  };
  // The mean alone gives T2 150 - 120 + 1 = 31. With the deviation, fragments longer than 150
  // bases do not count; the mean of the rest falls to about 117, which fits the 34 expected.
  // Deviation 0 returns to 31 but still drops the hits of s1 and s2 on T2, so giving the option is
  // what turns the placing on. s3 keeps T2 because it has nowhere else to go.
  const Case cases[] = {
      {"the mean alone: every read where it aligns",
       {"--fragment-length", "120"},
       "@TranscriptMetaData T1 181 true\n@TranscriptMetaData T2 31 true\n"
       ">s1\nT1\nT2\n>s2\nT2\nT1\n>s3\nT2\n>q1\nT2\n"},
      {"with the deviation: the room of the fragments that fit, reads where theirs fits",
       {"--fragment-length", "120", "--fragment-sd", "20"},
       "@TranscriptMetaData T1 181 true\n@TranscriptMetaData T2 34 true\n"
       ">s1\nT1\n>s2\nT1\n>s3\nT2\n>q1\nT2\n"},
      {"deviation 0: the lengths of the mean alone",
       {"--fragment-sd", "0", "--fragment-length", "120"},
       "@TranscriptMetaData T1 181 true\n@TranscriptMetaData T2 31 true\n"
       ">s1\nT1\n>s2\nT1\n>s3\nT2\n>q1\nT2\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(sam);
    const RunResult run = runHits(args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, asWritten(c.expected)) << c.name;
  }
}

// The name alone chooses the format, as both runs are otherwise given the same arguments. The
// compressed file must hold the same text as the plain one.
TEST(TalvoHits, WritesGzipWhenTheNameEndsInGzAndLeavesOnlyTheFinalFile) {
  TempDir dir;
  for (const char* name : {"out.hits.gz", "out.hits"}) {
    const RunResult run = runHits({"-@", "2", "-o", dir.file(name), data("alignments.sam")});
    EXPECT_EQ(run.status, 0) << run.err;
    // With `-o` nothing may go to standard output.
    EXPECT_TRUE(run.out.empty());
  }
  // The exact list shows that no temporary file is left beside the two results. It is given in the
  // order of the names, not in the order of writing.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.hits", "out.hits.gz"}));
  const std::string compressed = readFile(dir.file("out.hits.gz"));
  // The size is asserted first, because the next two lines index the string.
  ASSERT_GE(compressed.size(), 2u);
  // 0x1f and 0x8b are the two bytes that begin a gzip file. The cast is needed because plain char
  // may be signed, and 0x8b would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
  EXPECT_EQ(gunzip(dir.file("out.hits.gz")), asWritten(kLengthLines + kDefaultRecords));
  EXPECT_EQ(readFile(dir.file("out.hits")), asWritten(kLengthLines + kDefaultRecords));
}

// A command line that cannot run names what is wrong, then gives the short usage and where to
// look further, as talvo and talvo-export do; nothing is written.
TEST(TalvoHits, CommandLineErrorsNameTheProblemBeforeTheUsage) {
  TempDir dir;
  const std::string out = dir.file("out.hits");
  const std::string sam = data("alignments.sam");
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // The cases give values both as a separate argument and after '='. A negative number is written
  // with '=', and a file name may come before an option.
  const Case cases[] = {
      {{"--frobnicate", sam}, "unknown option '--frobnicate'"},
      {{"-Z", sam}, "unknown option '-Z'"},
      {{"--keep-unaligned=yes", sam}, "option '--keep-unaligned' takes no value"},
      {{"--min-mapq", "high", sam}, "--min-mapq needs a whole number from 0 to 255, not 'high'"},
      {{sam, "--score-delta"}, "option '--score-delta' needs a value"},
      {{sam, sam}, "only one alignment file can be given"},
      {{"--fragment-sd", "30", sam}, "--fragment-sd needs --fragment-length MEAN"},
      {{"--fragment-length", "200", "--fragment-sd", "1000.5", sam},
       "--fragment-sd needs a number from 0 to 1000, not '1000.5'"},
      {{"--fragment-length", "200", "--fragment-sd=-1", sam},
       "--fragment-sd needs a number from 0 to 1000, not '-1'"},
      {{"--fragment-length=-5", sam}, "--fragment-length needs a number of at least 0, not '-5'"},
  };
  for (const Case& c : cases) {
    // `-o` goes in front, because the case that ends in "--score-delta" must keep it as the last
    // argument; anything after it would be taken as its value.
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runHits(args);
    EXPECT_EQ(run.status, 1) << c.problem;
    // The full text is compared, so the problem has to come first, once, and be followed by just
    // the usage and the hint.
    EXPECT_EQ(run.err, "talvo-hits: " + c.problem +
                           "\nUsage: talvo-hits [options] [ALIGNMENTS]\nTry 'talvo-hits --help' "
                           "for more information.\n");
    EXPECT_EQ(run.out, "") << c.problem;
  }
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST(TalvoHits, InputErrorsGiveOneMessageAndNoOutput) {
  TempDir dir;
  const std::string sam = readFile(data("alignments.sam"));
  // The search starts at the newline before r1, and + 1 keeps that newline, so records can be
  // appended directly. The header has 8 lines, which gives the line numbers expected below.
  const std::string header = sam.substr(0, sam.find("\nr1\t") + 1);
  rewriteSam(data("alignments.sam"), dir.file("whole.bam"), "wb");
  const std::string bam = readFile(dir.file("whole.bam"));
  // A complete BAM file ends in an empty compressed block of 28 bytes. Without it the records are
  // still whole, and only the missing block shows that the file was cut.
  writeFile(dir.file("no-end.bam"), bam.substr(0, bam.size() - 28));  // the end-of-file block
  writeFile(dir.file("cut.bam"), bam.substr(0, bam.size() / 2));
  writeFile(dir.file("ungrouped.sam"), header +
                                           "r1\t0\tT1\t5\t1\t20M\t*\t0\t0\t*\t*\n"
                                           "r2\t0\tT3\t3\t1\t20M\t*\t0\t0\t*\t*\n"
                                           "r1\t256\tT2\t5\t1\t20M\t*\t0\t0\t*\t*\n");
  std::string sorted = sam;
  // "SO:unsorted" has 11 characters. The records keep their order, so the refusal rests on what
  // the header says and not on the positions of the reads.
  sorted.replace(sorted.find("SO:unsorted"), 11, "SO:coordinate");
  writeFile(dir.file("sorted.sam"), sorted);
  std::string badName = sam;
  badName.replace(badName.find("SN:T6"), 5, "SN:>T6");
  // r7 is cut off because it aligns to T6, a name that the changed header no longer gives. Its
  // record would be an error of another kind.
  writeFile(dir.file("bad-name.sam"), badName.substr(0, badName.find("\nr7\t") + 1));
  const std::string fasta = readFile(data("transcripts.fa"));
  // The FASTA is cut just before T6, so the other sequences stay and T6 is the one reported.
  writeFile(dir.file("no-t6.fa"), fasta.substr(0, fasta.find(">T6")));
  writeFile(dir.file("unmapped.sam"), header + "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
  writeFile(dir.file("header-only.sam"), header);
  // T3 a second time, on header line 8.
  std::string twice = sam;
  twice.insert(twice.find("@PG"), "@SQ\tLN:40\tSN:T3\n");
  writeFile(dir.file("twice.sam"), twice);
  rewriteSam(dir.file("twice.sam"), dir.file("twice.bam"), "wb");
  writeBamOfTwoReferencesNamed("T1", dir.file("binary-twice.bam"));
  writeFile(dir.file("bad.gtf"),
            "chr1\tt\ttranscript\t1\t9\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\";\n"
            "chr1\tt\ttranscript\t1\t9\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    // The default lets the cases that read a file by name leave this field out.
    std::string standardInput = "";
  };
  const std::string out = dir.file("out.hits.gz");
  // A message is searched for as a part of standard error, so most cases give just the telling
  // piece. The last one ends in a newline on purpose: with `--keep-unaligned` already given, the
  // hint about that option must not follow.
  const Case cases[] = {
      {"not alignments", {data("transcripts.fa")}, ": not a SAM, BAM or CRAM file"},
      {"missing file", {dir.file("none.bam")}, "cannot open " + dir.file("none.bam")},
      {"BAM without its end-of-file block", {dir.file("no-end.bam")}, "no-end.bam: truncated file"},
      {"BAM cut in the middle", {dir.file("cut.bam")}, "cut.bam: truncated file"},
      {"BAM without its end-of-file block through a pipe",
       {"-@", "2", "-"},
       "standard input: truncated file",
       dir.file("no-end.bam")},
      {"BAM cut in the middle through a pipe",
       {"-"},
       "standard input, record 1: truncated or corrupt data",
       dir.file("cut.bam")},
      {"reads not grouped",
       {dir.file("ungrouped.sam")},
       "ungrouped.sam, line 11: read 'r1' appears again after other reads; the records of a read "
       "must be together, so group them by read name first (samtools sort -n or samtools "
       "collate)"},
      {"sorted by coordinate", {dir.file("sorted.sam")}, "sorted.sam is sorted by coordinate"},
      {"reference name beginning with '>'",
       {dir.file("bad-name.sam")},
       "reference sequence name '>T6' cannot be a transcript id"},
      {"reference named twice in the header",
       {dir.file("twice.sam")},
       "twice.sam: reference sequence name 'T3' is given twice, in header lines 4 and 8; a "
       "transcript id must name one transcript"},
      {"reference named twice in the header, read on threads",
       {"-@", "4", dir.file("twice.sam")},
       "twice.sam: reference sequence name 'T3' is given twice, in header lines 4 and 8; a "
       "transcript id must name one transcript"},
      {"reference named twice in a BAM header",
       {dir.file("twice.bam")},
       "twice.bam: reference sequence name 'T3' is given twice, in header lines 4 and 8"},
      {"reference named twice in a BAM's reference list",
       {dir.file("binary-twice.bam")},
       "binary-twice.bam: reference sequence name 'T1' is given twice, in references 1 and 2"},
      {"reference missing from the FASTA",
       {"--transcripts", dir.file("no-t6.fa"), data("alignments.sam")},
       "no-t6.fa: no sequence 'T6', a reference sequence of " + data("alignments.sam")},
      {"gene file that does not parse",
       {"--genes", dir.file("bad.gtf"), data("alignments.sam")},
       "bad.gtf, line 2: expected the nine tab-separated columns of a GTF/GFF record"},
      // talvo rejects a hits file without records.
      {"no read aligns",
       {dir.file("unmapped.sam")},
       "unmapped.sam: no read has a counted alignment, so the hits file would have no records "
       "(--keep-unaligned keeps reads without one)"},
      {"no reads",
       {"--keep-unaligned", dir.file("header-only.sam")},
       "header-only.sam: no read has a counted alignment, so the hits file would have no "
       "records\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = runHits(args, c.standardInput);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    // With the count of newlines on the next line, this pins a single line that begins with the
    // program's name. Unlike errors in the command line, errors in the input do not bring up the
    // usage.
    EXPECT_EQ(run.err.rfind("talvo-hits: ", 0), 0u) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }
  const std::vector<std::string> left = listDir(dir.path());
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) {
    // find gives 0 for "out.hits.gz" and 1 for a name with a dot in front. For the input files of
    // this test it gives npos, the largest value, so they do not count as left behind.
    return f.find("out") <= 1;  // out.hits.gz or a hidden temporary name beside it
  })) << "a temporary file was left behind";

  // The folder "missing" is never created, and the message must name it rather than only the file.
  const std::string unwritable = dir.file("missing/out.hits");
  const RunResult noFolder = runHits({"-o", unwritable, data("alignments.sam")});
  EXPECT_EQ(noFolder.status, 1);
  EXPECT_EQ(noFolder.err, "talvo-hits: cannot create " + unwritable + ": folder '" +
                              dir.file("missing") + "' does not exist\n");

  // Reads without an alignment, kept as empty records, are records: the file is written.
  const RunResult kept = runHits({"--keep-unaligned", "-o", out, dir.file("unmapped.sam")});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST(TalvoHits, HelpListsEveryOption) {
  const RunResult run = runHits({"--help"});
  EXPECT_EQ(run.status, 0);
  // The commas after "-o" and "-@" belong to the pattern: "-o" alone would also be found inside
  // "--output".
  for (const char* option : {"--output", "-o,", "--genes", "--transcripts", "--fragment-length",
                             "--fragment-sd", "--keep-unaligned", "--score-delta", "--min-mapq",
                             "--stats", "-@,", "--threads", "--help", "--version"})
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

TEST(TalvoHits, VersionPrintsNameAndVersionAndReadsNothing) {
  // The output folder and the input file do not exist, so opening either would give an error.
  // Status 0 shows that `--version` ends the run before that.
  const RunResult run = runHits({"--version", "-o", "/nonexistent/out.hits", "missing.bam"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "talvo-hits " TALVO_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

// The fixture's reads by hand: r3 and p3 have no mapped record, p4's mates are no proper pair,
// and with --min-mapq 10 only r2, r5 (its secondary), r6 and r7 keep an alignment.
TEST(TalvoHits, StatsCountTheReadsAndWhyTheyAreLeftOut) {
  struct Case {
    std::vector<std::string> options;
    std::string counts;  // from "reads" on
  };
  // In each case the written and left-out reads make 11. With `--min-mapq 10` that is 4 + 2 + 5:
  // r1, p1, p2, r4 and also p4, which moves from the unpaired mates to the low quality. With
  // `--keep-unaligned` nothing is left out, yet only 8 reads have an alignment.
  const Case cases[] = {
      {{},
       "\"reads\": 11,\n  \"reads_with_alignment\": 8,\n  \"records_written\": 8,\n"
       "  \"left_out\": {\"unaligned\": 2, \"low_mapq\": 0, \"unpaired_mates\": 1}\n}\n"},
      {{"--min-mapq", "10"},
       "\"reads\": 11,\n  \"reads_with_alignment\": 4,\n  \"records_written\": 4,\n"
       "  \"left_out\": {\"unaligned\": 2, \"low_mapq\": 5, \"unpaired_mates\": 0}\n}\n"},
      {{"--keep-unaligned"},
       "\"reads\": 11,\n  \"reads_with_alignment\": 8,\n  \"records_written\": 11,\n"
       "  \"left_out\": {\"unaligned\": 0, \"low_mapq\": 0, \"unpaired_mates\": 0}\n}\n"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so a stats file from an earlier case cannot be read by
    // mistake.
    TempDir dir;
    std::vector<std::string> args = c.options;
    for (const std::string& a : {std::string("--stats"), dir.file("stats.json"), std::string("-o"),
                                 dir.file("out.hits"), data("alignments.sam")})
      args.push_back(a);
    const RunResult run = runHits(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string stats = readFile(dir.file("stats.json"));
    EXPECT_EQ(
        stats.rfind("{\n  \"program\": \"talvo-hits\",\n  \"version\": \"" TALVO_VERSION "\"", 0),
        0u)
        << stats;
    // The search text runs from the record count to the closing brace, so it also fixes the order
    // of the fields and that nothing comes after them.
    EXPECT_NE(stats.find("\"alignment_records\": 25,\n  " + c.counts), std::string::npos) << stats;
  }
  // A stats file that cannot be written stops the run before any output.
  TempDir dir;
  // The folder "none" does not exist. The empty directory checked below shows that the hits file
  // was not begun or was removed again.
  const RunResult run = runHits(
      {"--stats", dir.file("none/stats.json"), "-o", dir.file("out.hits"), data("alignments.sam")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the stats file"), std::string::npos) << run.err;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

// The hits file and its stats are one set: when either cannot be written, both earlier files
// stay as they were.
TEST(TalvoHits, HitsAndStatsAreCommittedTogetherOrNotAtAll) {
  // /dev/full can be opened, but writes to it fail for lack of space. The failure therefore comes
  // while writing, not when the path is opened.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
  struct Case {
    const char* what;
    std::string hits, stats;  // the names; one of them a link to a full device
  };
  const Case cases[] = {
      {"stats on a full device", "out.hits", "full.json"},
      {"gzip hits on a full device", "full.hits.gz", "stats.json"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The link gives the device an ordinary name in the folder. The name that begins with "full"
    // is the one that fails; the other is filled with "OLD" and must survive.
    std::filesystem::create_symlink("/dev/full",
                                    dir.file(c.hits.starts_with("full") ? c.hits : c.stats));
    const std::string kept = c.hits.starts_with("full") ? c.stats : c.hits;
    writeFile(dir.file(kept), "OLD\n");
    const RunResult run = runHits(
        {"-@", "2", "--stats", dir.file(c.stats), "-o", dir.file(c.hits), data("alignments.sam")});
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << c.what << run.err;
    EXPECT_EQ(readFile(dir.file(kept)), "OLD\n") << c.what;
    // The two entries are the link and the old file. The link must still be there as well, not
    // removed or replaced.
    EXPECT_EQ(listDir(dir.path()).size(), 2u) << c.what << ": a temporary file is left";
  }
}

// An alignment to a reference that the header does not give is an error, on every input form.
TEST(TalvoHits, AlignmentToAReferenceMissingFromTheHeaderIsAnError) {
  TempDir dir;
  writeFile(dir.file("lost.sam"),
            "@SQ\tSN:T1\tLN:100\n"
            "r1\t0\tT1\t1\t255\t10M\t*\t0\t0\t*\t*\n"
            "r2\t0\tTX\t1\t255\t10M\t*\t0\t0\t*\t*\n");
  for (const char* threads : {"0", "2"}) {
    for (const bool pipe : {false, true}) {
      std::vector<std::string> args = {"-@", threads, "-o", dir.file("out.hits")};
      if (!pipe) args.push_back(dir.file("lost.sam"));
      // For a pipe no file is named in `args`, and the path goes to the shell instead.
      const RunResult run = runHits(args, pipe ? dir.file("lost.sam") : "");
      const std::string where = std::string("-@ ") + threads + (pipe ? ", pipe" : "");
      EXPECT_EQ(run.status, 1) << where;
      // The text begins at the comma because the name before it differs: a path in one case and
      // standard input in the other.
      EXPECT_NE(run.err.find(", line 3: the alignment names the reference 'TX', which no @SQ line "
                             "of the header gives\n"),
                std::string::npos)
          << where << ": " << run.err;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.hits"))) << where;
    }
  }
}

// A header that gives references other names (AN tags) leaves every line to htslib, which
// knows the references by them too: on every thread count the same records, on the @SQ names.
TEST(TalvoHits, AlternativeReferenceNamesOfTheHeaderName) {
  TempDir dir;
  // "one" and "uno" are both T1. The mates of p1 use three names for it in their reference and
  // mate columns, so they form a pair on one transcript only if the names are resolved before they
  // are compared.
  const std::string sam = writeFile(dir.file("alt.sam"),
                                    "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:T1\tLN:100\tAN:one,uno\n"
                                    "@SQ\tSN:T2\tLN:100\n"
                                    "r1\t0\tuno\t1\t1\t20M\t*\t0\t0\t*\t*\n"
                                    "r2\t0\tT2\t1\t1\t20M\t*\t0\t0\t*\t*\n"
                                    "r3\t0\tone\t5\t1\t20M\t*\t0\t0\t*\t*\n"
                                    "r3\t256\tT2\t5\t1\t20M\t*\t0\t0\t*\t*\n"
                                    "p1\t99\tone\t1\t1\t20M\tuno\t41\t60\t*\t*\n"
                                    "p1\t147\tT1\t41\t1\t20M\tone\t1\t-60\t*\t*\n");
  // The output uses the SN names alone; "one" and "uno" must not appear, since the transcripts are
  // declared as T1 and T2.
  const std::string expected = asWritten(
      "@TranscriptMetaData T1 100 true\n@TranscriptMetaData T2 100 true\n"
      ">r1\nT1\n>r2\nT2\n>r3\nT1\nT2\n>p1\nT1\n");
  for (const char* threads : {"0", "1", "3"}) {
    const RunResult run = runHits({"-@", threads, sam});
    EXPECT_EQ(run.status, 0) << "-@ " << threads << ": " << run.err;
    EXPECT_EQ(run.out, expected) << "-@ " << threads;
  }
}

/// The lines of a trace of `strace -f -e trace=clone,clone3`: the threads the program started.
int threadsStarted(const std::string& trace) {
  int started = 0;
  // The opening bracket is part of the match. strace splits a call that another thread interrupts
  // into two lines, and the second reads "clone3 resumed" without the bracket, so the call is
  // counted once. Flags such as CLONE_VM are in capitals and do not match.
  for (std::size_t at = 0; (at = trace.find("clone", at)) != std::string::npos; ++at)
    if (trace.compare(at, 6, "clone(") == 0 || trace.compare(at, 7, "clone3(") == 0) ++started;
  return started;
}

// `-@ N` runs at most N threads besides the main one, whatever reads, parses, inflates and
// compresses, and all N for plain SAM text; each count writes the file that no threads write.
TEST(TalvoHits, ThreadsOptionRunsAtMostThatManyThreads) {
  // The macro supplies `strace`, the program that is started below with talvo-hits among its
  // arguments.
  TALVO_STRACE_OR_SKIP(strace);
  TempDir dir;
  rewriteSam(data("alignments.sam"), dir.file("a.bam"), "wb");
  rewriteSam(data("alignments.sam"), dir.file("a.cram"), "wc");
  // "wz" writes compressed SAM text, an input that has to be both inflated and parsed.
  rewriteSam(data("alignments.sam"), dir.file("a.sam.gz"), "wz");
  // The run without `-@` gives the text that the threaded runs are compared with, so it has to
  // succeed before they mean anything.
  const RunResult plain = runHits({"-o", dir.file("plain.hits"), data("alignments.sam")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string expected = readFile(dir.file("plain.hits"));
  for (const std::string& input :
       {data("alignments.sam"), dir.file("a.sam.gz"), dir.file("a.bam"), dir.file("a.cram")}) {
    for (const char* output : {"out.hits", "out.hits.gz"}) {
      for (const int threads : {1, 2, 3, 4, 8}) {
        const std::string where = input + " -> " + output + ", -@ " + std::to_string(threads);
        // The leak check of a sanitized build cannot run under ptrace.
        const RunResult run = talvo::testing::runProgram(
            strace,
            {"-f", "-qq", "-e", "trace=clone,clone3", "-o", dir.file("trace"), TALVO_HITS_EXE, "-@",
             std::to_string(threads), "-o", dir.file(output), input},
            {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(run.status, 0) << where << ": " << run.err;
        const int started = threadsStarted(readFile(dir.file("trace")));
        EXPECT_LE(started, threads) << where;
        // The exact count is asked for only where both input and output are plain text. For the
        // compressed forms fewer threads than allowed are also accepted.
        if (input == data("alignments.sam") && output == std::string("out.hits")) {
          EXPECT_EQ(started, threads) << where;
        }
        // Compressed output is compared after unpacking, because its bytes may depend on how the
        // text was split into blocks.
        const std::string written = std::string(output).ends_with(".gz")
                                        ? gunzip(dir.file(output))
                                        : readFile(dir.file(output));
        EXPECT_EQ(written, expected) << where;
      }
    }
  }
}

// Runs the real talvo on a converted file: it must read it and write its three tables.
TEST(TalvoHits, TalvoReadsTheConvertedFile) {
  TempDir dir;
  const std::string hits = dir.file("sample.hits");
  // The conversion uses threads and both map files, and is asserted, since talvo could not be
  // judged on a file that was not written.
  const RunResult convert = runHits({"-@", "2", "--genes", data("genes.gtf"), "--transcripts",
                                     data("transcripts.fa"), "-o", hits, data("alignments.sam")});
  ASSERT_EQ(convert.status, 0) << convert.err;
  const RunResult run = runTalvo({hits, dir.file("sample")});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* table : {"sample.talvo", "sample.amalgamated.talvo", "sample.gene.talvo"})
    EXPECT_TRUE(std::filesystem::exists(dir.file(table))) << table;
}

}  // namespace
