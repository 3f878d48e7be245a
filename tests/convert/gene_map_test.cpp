/*
 * Checks how a gene map is read into genes with their transcripts, whatever the format of the
 * file. Each test writes a small text to a temporary folder, reads it against the same four
 * reference names and compares the result as short strings, or compares the error message in full.
 * The expected lists are ordered, so they also fix the order of genes and transcripts, which
 * follows their first use in the file.
 */
#include "convert/gene_map.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "test_support.hpp"

namespace {

using talvo::convert::GeneIsoforms;
using talvo::convert::References;
using talvo::testing::TempDir;
using talvo::testing::writeFile;

/// The reference sequences of the alignments that the maps are read for.
const References kReferences{{"T1", "T2", "T3", "T4"}, {10, 10, 10, 10}, "test.sam"};

// Supplies the fixed references, so a test passes only a path. T1 to T4 are known to the reader;
// names such as T7 and T8 in the texts below are not.
std::vector<GeneIsoforms> readGeneMap(const std::string& path) {
  return talvo::convert::readGeneMap(path, kReferences);
}

/// The genes as "G:T1,T2" strings, easy to compare and print.
std::vector<std::string> flattened(const std::vector<GeneIsoforms>& genes) {
  std::vector<std::string> result;
  for (const GeneIsoforms& g : genes) {
    std::string line = g.gene + ":";
    // The comma goes before each transcript but the first, so gene G1 with T1 and T2 gives
    // "G1:T1,T2". The order is kept as read, not sorted.
    for (size_t i = 0; i < g.transcripts.size(); ++i) line += (i ? "," : "") + g.transcripts[i];
    result.push_back(line);
  }
  return result;
}

TEST(GeneMap, ReadsEachKindByItsContent) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> genes;
  };
  // In the first case G2 comes before G1 because its transcript record is met first, and T3
  // appears once although a transcript record and an exon record both name it.
  const Case cases[] = {
      {"GTF: transcript and exon records, gene records skipped, ids deduplicated",
       "#!genome-build test\n"
       "c\tsrc\tgene\t1\t9\t.\t+\t.\tgene_id \"G2\"; gene_name \"two words\";\n"
       "c\tsrc\ttranscript\t1\t9\t.\t+\t.\tgene_id \"G2\"; transcript_id \"T3\";\n"
       "c\tsrc\texon\t1\t9\t.\t+\t.\tgene_id \"G2\"; transcript_id \"T3\"; exon_number \"1\";\n"
       "c\tsrc\texon\t1\t9\t.\t+\t.\ttranscript_id \"T1\"; gene_id \"G1\";\n"
       "c\tsrc\ttranscript\t1\t9\t.\t+\t.\tgene_id \"G2\"; transcript_id \"T2\";\n",
       {"G2:T3,T2", "G1:T1"}},
      {"GTF: unquoted values and a gene_id_version attribute that is not gene_id",
       "c\ts\ttranscript\t1\t9\t.\t+\t.\tgene_id_version \"X\"; gene_id G1; transcript_id T1\n",
       {"G1:T1"}},
      {"GFF3: key=value attributes, sequences after ##FASTA ignored",
       "##gff-version 3\n"
       "c\ts\tgene\t1\t9\t.\t+\t.\tID=gene1;gene_id=G1\n"
       "c\ts\tmRNA\t1\t9\t.\t+\t.\tID=t1;Parent=gene1;gene_id=G1;transcript_id=T1\n"
       "##FASTA\n>c\nACGT\n",
       {"G1:T1"}},
      {"table: tabs or blanks, CR LF line ends, comments and blank lines, extra columns",
       "# transcript\tgene\r\nT1\tG1\r\n\r\nT2 G1\r\nT3\tG2\tprotein_coding\r\n",
       {"G1:T1,T2", "G2:T3"}},
      // Tables of nine or more tab-separated columns are tables, not GTF records.
      {"table of nine columns with a header line",
       "transcript_id\tgene_id\tname\tchrom\tstart\tend\tstrand\tbiotype\tsource\n"
       "T1\tG1\tA-1\tchr1\t100\t900\t+\tprotein_coding\tensembl\n"
       "T2\tG1\tA-2\tchr1\t120\t700\t+\tprotein_coding\tensembl\n",
       {"G1:T1,T2"}},
      {"gene then transcript, twelve columns, numbers where a GTF has start and end",
       "G1\tT1\tx\t1\t9\t.\t+\t.\tnote\ty\tz\tw\nG2\tT3\tx\t1\t9\t.\t-\t.\tnote\ty\tz\tw\n",
       {"G1:T1", "G2:T3"}},
      {"nine columns whose last is no attribute",
       "T1\tG1\tc\t1\t9\t.\t+\t.\tplain\nT2\tG2\tc\t1\t9\t.\t+\t.\tplain\n",
       {"G1:T1", "G2:T2"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The file is called "genes" without an extension, so only the content can tell the reader
    // which format it has.
    EXPECT_EQ(flattened(readGeneMap(writeFile(dir.file("genes"), c.text))), c.genes) << c.name;
  }
}

// A two-column table may hold the transcripts in either column: the one with more distinct
// reference names wins, so a header line, unknown transcripts and genes named after their
// first isoform do not mislead it; rows of transcripts that are not references are left out.
TEST(GeneMap, FindsTheTranscriptColumnOfATable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> genes;
  };
  // Where genes are named after their first isoform, all names in both columns are references, so
  // counting rows would not decide. In "gene then transcript" the first column holds two distinct
  // names, T1 and T3, and the second holds four, so the second is taken. With T7 and T8 in the
  // table, the second column still wins by three known names to none, and G3 drops out because its
  // only transcript is unknown.
  const Case cases[] = {
      {"transcript then gene", "T1\tG1\nT2\tG1\nT3\tG2\n", {"G1:T1,T2", "G2:T3"}},
      {"gene then transcript", "G1\tT1\nG1\tT2\nG2\tT3\n", {"G1:T1,T2", "G2:T3"}},
      {"transcript then gene, header line",
       "transcript_id\tgene_id\nT1\tG1\nT2\tG1\nT3\tG2\n",
       {"G1:T1,T2", "G2:T3"}},
      {"gene then transcript, header line, transcripts the alignments lack",
       "gene_id\ttranscript_id\nG1\tT1\nG1\tT2\nG2\tT3\nG2\tT7\nG3\tT8\n",
       {"G1:T1,T2", "G2:T3"}},
      {"gene then transcript, genes named after their first isoform",
       "T1\tT1\nT1\tT2\nT3\tT3\nT3\tT4\n",
       {"T1:T1,T2", "T3:T3,T4"}},
      {"transcript then gene, genes named after their first isoform",
       "T1\tT1\nT2\tT1\nT3\tT3\nT4\tT3\n",
       {"T1:T1,T2", "T3:T3,T4"}},
      {"both columns the same", "T1\tT1\nT2\tT2\n", {"T1:T1", "T2:T2"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(flattened(readGeneMap(writeFile(dir.file("genes"), c.text))), c.genes) << c.name;
  }
}

TEST(GeneMap, ReadsGzipCompressedFiles) {
  TempDir dir;
  const std::string path = dir.file("genes.tsv.gz");
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const std::string text = "T1\tG1\nT2\tG1\n";
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out the rest of the compressed data, so it has to happen before the file is
  // read.
  gzclose(file);
  EXPECT_EQ(flattened(readGeneMap(path)), std::vector<std::string>{"G1:T1,T2"});
}

TEST(GeneMap, ReportsTheFileAndLineOfWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after the file name
  };
  // The first eight columns of a GTF record with the tab after them; each case adds its own
  // attributes as the ninth.
  const std::string gtf = "c\ts\ttranscript\t1\t9\t.\t+\t.\t";
  // Line numbers count from 1. Errors about the file as a whole, such as an empty file or a table
  // without any reference name, carry no line number.
  const Case cases[] = {
      {"GTF line with too few columns", gtf + "gene_id \"G1\"; transcript_id \"T1\";\nc\ts\texon\n",
       ", line 2: expected the nine tab-separated columns of a GTF/GFF record\n"},
      {"transcript in two genes", "T1\tG1\nT2\tG1\nT1\tG2\n",
       ", line 3: transcript 'T1' is given gene 'G2' but was given gene 'G1' before\n"},
      {"id with white space", gtf + "gene_id \"G1\"; transcript_id \"T 1\";\n",
       ", line 1: transcript id 'T 1' holds white space\n"},
      {"table line with one word", "T1\tG1\nT2\n",
       ", line 2: expected a transcript id and a gene id\n"},
      {"GTF without transcript ids", gtf + "gene_id \"G1\";\n",
       ": no record carries both a transcript_id and a gene_id attribute\n"},
      {"empty file", "", ": no transcript id and gene id pair\n"},
      {"table naming no reference", "# ids\nA\tB\nC\tD\n",
       ": neither of its first two columns holds a reference name of test.sam (first line: "
       "'A\tB')\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = writeFile(dir.file("genes"), c.text);
    try {
      readGeneMap(path);
      // Reached only if the reader accepted the text, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const talvo::InputError& e) {
      // The whole message is compared, including the program's name and the path, so a change of
      // wording has to be made here too.
      EXPECT_EQ(std::string(e.what()), "talvo-hits: " + path + c.message) << c.name;
    }
  }
}

}  // namespace
