#include "export/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "export/intervals.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// T2 is seen first (number 0), T1 second; T0 has no hits. Six reads, one without transcripts:
// T1 has 3 reads, T2 has 2. GB lists T2 twice, GE names an id the header lacks.
constexpr const char* kHits =
    "@TranscriptMetaData T1 1000 true\n"
    "@TranscriptMetaData T2 2000 true\n"
    "@TranscriptMetaData T0 500 true\n"
    "@GeneIsoforms GB T2 T2\n"
    "@GeneIsoforms GA T1 T2\n"
    "@GeneIsoforms GC T0\n"
    "@GeneIsoforms GD\n"
    "@GeneIsoforms GE T1 Tmissing\n"
    "@IdenticalTranscripts\n"
    "@IdenticalTranscripts T1 T2\n"
    ">r1\nT2\n>r2\nT1\n>r3\nT1\n>r4\nT2\n>r5\nT1\n>r6\n";

/// A value written so that exp() of it gives `mu` back to the last bits that matter here.
std::string logText(double mu) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", std::log(mu));
  return text;
}

// With 6 reads, scaled lengths are 1000 * 6 / 1e9 and 2000 * 6 / 1e9: EM values 5e5 and
// 1e6 / 6 give 3 and 2 reads, posterior means 4e5 and 2e5 give 2.4 reads each.
const std::string kTranscriptTable =
    "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n"
    "T2\t" +
    logText(1e6 / 6) + "\t" + logText(2e5) + "\t0.02\t\n" + "T1\t" + logText(5e5) + "\t" +
    logText(4e5) + "\t0.01\t\n";
const std::string kGroupTable =
    "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\nT1+T2\t13.4\t13.3\t0.01\t\n";
const std::string kGeneTable =
    "gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse\nGA\t13.4\t13.3\t0.03\t\nGB\t12.7\t12.9\t0.04\t\n";

/// A folder with the hits file and talvo's three tables under the base "run".
struct ExportFolder {
  TempDir dir;
  std::string hits = dir.file("run.hits");
  std::string base = dir.file("run");

  explicit ExportFolder(const std::string& transcripts = kTranscriptTable,
                        const std::string& groups = kGroupTable,
                        const std::string& genes = kGeneTable) {
    writeFile(hits, kHits);
    writeFile(base + ".talvo", transcripts);
    writeFile(base + ".amalgamated.talvo", groups);
    writeFile(base + ".gene.talvo", genes);
  }
};

// Worked by hand: quantile p sits at position p x (N - 1) of the sorted values.
TEST(Intervals, MeanSpreadAndQuantilesOfTheCounts) {
  struct Case {
    std::vector<double> counts;
    double mean, sd, low, high;
  };
  const Case cases[] = {
      {{5, 1, 4, 2, 3}, 3, std::sqrt(2.5), 1.1, 4.9},  // positions 0.1 and 3.9
      {{7, 7}, 7, 0, 7, 7},
      {{0, 10}, 5, std::sqrt(50.0), 0.25, 9.75},
      {{0, 0, 0, 40}, 10, 20, 0, 37},  // a skewed chain: position 2.925 of 0 to 3
  };
  for (const Case& c : cases) {
    std::vector<double> counts = c.counts;
    const CountInterval got = countInterval(counts);
    EXPECT_DOUBLE_EQ(got.mean, c.mean);
    EXPECT_DOUBLE_EQ(got.sd, c.sd);
    EXPECT_NEAR(got.low, c.low, 1e-12);
    EXPECT_NEAR(got.high, c.high, 1e-12);
  }
}

TEST(CountHits, CountsEveryRecordAndThoseWithTranscripts) {
  ExportFolder run;
  const HitsCounts hits = countHits(run.hits);
  EXPECT_EQ(hits.totalReads, 6);
  EXPECT_EQ(hits.hitReads, 5);
  EXPECT_EQ(hits.index.ids(), (std::vector<std::string>{"T2", "T1"}));
  EXPECT_EQ(hits.header.catalogue.size(), 3u);
}

TEST(Export, WritesCountsAndTpmOfEveryTranscriptAndGeneOfTheHeader) {
  ExportFolder run;
  exportResults(run.hits, run.base);
  EXPECT_EQ(readFile(run.base + ".abundance.tsv"),
            "target_id\tlength\teff_length\test_counts\ttpm\n"
            "T0\t500\t500\t0\t0\n"
            "T1\t1000\t1000\t3\t750000\n"
            "T2\t2000\t2000\t2\t250000\n");
  EXPECT_EQ(readFile(run.base + ".posterior.tsv"),
            "target_id\tlength\teff_length\test_counts\ttpm\tmcse\n"
            "T0\t500\t500\t0\t0\t0\n"
            "T1\t1000\t1000\t2.4\t666667\t0.01\n"
            "T2\t2000\t2000\t2.4\t333333\t0.02\n");
  // GB counts T2 twice; GC and GD have no hits; talvo's table leaves GE out, so its error is
  // unknown, while its missing isoform adds nothing.
  EXPECT_EQ(readFile(run.base + ".gene.tsv"),
            "gene_id\test_counts\ttpm\tposterior_counts\tmcse\n"
            "GA\t5\t1e+06\t4.8\t0.03\n"
            "GB\t4\t500000\t4.8\t0.04\n"
            "GC\t0\t0\t0\t0\n"
            "GD\t0\t0\t0\t0\n"
            "GE\t3\t750000\t2.4\tnan\n");
}

TEST(Export, ZeroEstimatesGiveZeroCountsAndTpm) {
  ExportFolder run(
      "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\nT2\t-inf\t-inf\tnan\t\nT1\t-inf\t" +
      logText(4e5) + "\t0.01\t\n");
  exportResults(run.hits, run.base);
  EXPECT_EQ(readFile(run.base + ".abundance.tsv"),
            "target_id\tlength\teff_length\test_counts\ttpm\n"
            "T0\t500\t500\t0\t0\nT1\t1000\t1000\t0\t0\nT2\t2000\t2000\t0\t0\n");
  EXPECT_EQ(readFile(run.base + ".posterior.tsv"),
            "target_id\tlength\teff_length\test_counts\ttpm\tmcse\n"
            "T0\t500\t500\t0\t0\t0\nT1\t1000\t1000\t2.4\t1e+06\t0.01\nT2\t2000\t2000\t0\t0\tnan\n");
}

TEST(Export, ReplacesEarlierExports) {
  ExportFolder run;
  writeFile(run.base + ".gene.tsv", "old\n");
  exportResults(run.hits, run.base);
  EXPECT_EQ(readFile(run.base + ".gene.tsv").substr(0, 8), "gene_id\t");
}

TEST(Export, TablesThatDoNotMatchTheHitsFileAreRejectedWithoutOutput) {
  const std::string header = "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n";
  const std::string t2 = "T2\t1\t2\t0.1\t\n", t1 = "T1\t1\t2\t0.1\t\n";
  struct Case {
    const char* name;
    std::string transcripts = kTranscriptTable;
    std::string groups = kGroupTable;
    std::string genes = kGeneTable;
    std::string problem;  // the message after "Error: the table 'BASE", with BASE for the base
  };
  const Case cases[] = {
      {.name = "unknown transcript",
       .transcripts = header + t2 + "T9\t1\t2\t0.1\t\n",
       .problem = ".talvo' does not match the hits file 'HITS': transcript 'T9' is not in its "
                  "header.\n"},
      {.name = "other order",
       .transcripts = header + t1 + t2,
       .problem = ".talvo' does not match the hits file 'HITS': line 2 is transcript 'T1', where "
                  "talvo writes 'T2'.\n"},
      {.name = "missing row",
       .transcripts = header + t2,
       .problem = ".talvo' does not match the hits file 'HITS': it has 1 transcript rows, the hit "
                  "records name 2 transcripts.\n"},
      {.name = "transcript without hits",
       .transcripts = header + t2 + t1 + "T0\t1\t2\t0.1\t\n",
       .problem = ".talvo' does not match the hits file 'HITS': line 4 is transcript 'T0', where "
                  "talvo writes no more rows.\n"},
      {.name = "group in other order",
       .groups = "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\nT2+T1\t1\t2\t0.1\t\n",
       .problem = ".amalgamated.talvo' does not match the hits file 'HITS': line 2 is 'T2+T1', "
                  "where talvo writes 'T1+T2'.\n"},
      {.name = "extra group",
       .groups = kGroupTable + "T0\t1\t2\t0.1\t\n",
       .problem = ".amalgamated.talvo' does not match the hits file 'HITS': group 'T0' is not in "
                  "its header.\n"},
      {.name = "unknown gene",
       .genes = kGeneTable + "GZ\t1\t2\t0.1\t\n",
       .problem = ".gene.talvo' does not match the hits file 'HITS': gene 'GZ' is not in its "
                  "header.\n"},
  };
  for (const Case& c : cases) {
    ExportFolder run(c.transcripts, c.groups, c.genes);
    std::string expected = "Error: the table 'BASE" + c.problem;
    expected.replace(expected.find("BASE"), 4, run.base);
    expected.replace(expected.find("HITS"), 4, run.hits);
    EXPECT_EQ(inputErrorMessage([&] { exportResults(run.hits, run.base); }), expected) << c.name;
    EXPECT_EQ(listDir(run.dir.path()).size(), 4u) << c.name;
  }
}

TEST(Export, MissingInputsAreRejectedWithoutOutput) {
  ExportFolder run;
  std::filesystem::remove(run.base + ".gene.talvo");
  EXPECT_EQ(
      inputErrorMessage([&] { exportResults(run.hits, run.base); }),
      "Error: cannot read the table '" + run.base + ".gene.talvo': No such file or directory.\n");
  EXPECT_EQ(inputErrorMessage([&] { exportResults(run.dir.file("none.hits"), run.base); }),
            "Error reading hits file.\n");
  EXPECT_EQ(listDir(run.dir.path()).size(), 3u);
}

TEST(Export, AnUnwritableOutputLeavesNoFiles) {
  ExportFolder run;
  const ExportTables tables = computeExport(countHits(run.hits), readTalvoResults(run.base));
  const std::string missing = run.dir.file("missing/run");
  EXPECT_EQ(inputErrorMessage([&] { writeExport(missing, tables); }),
            "Error: cannot write the exported table '" + missing +
                ".abundance.tsv': No such file or directory.\n");
  // A folder under the gene table's name: its rename fails after the other two have been
  // renamed. The earlier abundance table comes back as it was, the new posterior table goes.
  std::filesystem::create_directory(run.dir.file("out"));
  const std::string base = run.dir.file("out/run");
  writeFile(base + ".abundance.tsv", "earlier\n");
  std::filesystem::create_directory(base + ".gene.tsv");
  writeFile(base + ".gene.tsv/keep", "");
  EXPECT_EQ(inputErrorMessage([&] { writeExport(base, tables); }),
            "Error: cannot write the exported table '" + base + ".gene.tsv': Is a directory.\n");
  EXPECT_EQ(listDir(run.dir.file("out")),
            (std::vector<std::string>{"run.abundance.tsv", "run.gene.tsv"}));
  EXPECT_EQ(readFile(base + ".abundance.tsv"), "earlier\n");
}

}  // namespace
}  // namespace talvo
