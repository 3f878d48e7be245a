// talvo-export end to end: talvo's real tables of the bundled example, exported and read back,
// and by tximport when R has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::listDir;
using testing::number;
using testing::readFile;
using testing::runProgram;
using testing::RunResult;
using testing::runTalvo;
using testing::TempDir;
using testing::tsvRows;
using testing::writeFile;

/// Records of a hits file in the usual layout that name at least one transcript.
int readsWithHits(const std::string& hitsText) {
  std::istringstream words(hitsText);
  int reads = 0;
  bool inRecords = false, recordHasHits = false;
  for (std::string line; std::getline(words, line);) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      if (recordHasHits) ++reads;
      inRecords = true;
      recordHasHits = false;
    } else if (inRecords) {
      recordHasHits = true;
    }
  }
  return reads + (recordHasHits ? 1 : 0);
}

/// Half a unit of the sixth significant digit of `x`: the largest error of `x` written with six
/// significant digits.
double halfSixthDigit(double x) {
  if (x == 0 || !std::isfinite(x)) return 0;
  return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(x))) - 5);
}

/// The hits file `text` with only its last `count` records, in reverse order.
std::string lastRecordsReversed(const std::string& text, int count) {
  std::size_t end = text.size();
  if (text.back() == '\n') --end;
  std::string reversed = text.substr(0, text.find("\n>") + 1);
  for (int r = 0; r < count; ++r) {
    const std::size_t start = text.rfind("\n>", end - 1);
    reversed += text.substr(start + 1, end - start - 1) + "\n";
    end = start;
  }
  return reversed;
}

/// A talvo run on the bundled example and on a second sample made of its last 700 reads in
/// reverse order, both exported.
class ExportedDemo : public testing::SharedFolderTest<ExportedDemo> {
  friend class testing::SharedFolderTest<ExportedDemo>;

 private:
  /// Runs talvo and talvo-export on both samples; what went wrong, or nothing.
  static std::string prepare() {
    const std::string demo = readFile(TALVO_DEMO_HITS);
    if (demo.empty()) return "cannot read the bundled example";
    writeFile(file("a.hits"), demo);
    writeFile(file("b.hits"), lastRecordsReversed(demo, 700));
    for (const std::string sample : {"a", "b"}) {
      const std::string hits = file(sample + ".hits"), base = file(sample);
      const RunResult talvo = runTalvo({hits, base}, {"OMP_NUM_THREADS=2"});
      if (talvo.status != 0) return "talvo failed on " + sample + ": " + talvo.err;
      const RunResult exported = runProgram(TALVO_EXPORT_EXE, {hits, base});
      if (exported.status != 0 || !exported.err.empty())
        return "talvo-export failed on " + sample + ": " + exported.err;
    }
    return "";
  }
};

TEST_F(ExportedDemo, CountsAddUpToTheReadsWithHitsAndTpmToAMillion) {
  for (const char* sample : {"a", "b"}) {
    const auto abundance = tsvRows(readFile(file(std::string(sample) + ".abundance.tsv")));
    const auto talvo = tsvRows(readFile(file(std::string(sample) + ".talvo")));
    ASSERT_EQ(abundance[0],
              (std::vector<std::string>{"target_id", "length", "eff_length", "est_counts", "tpm"}));
    std::map<std::string, double> logMu;
    for (std::size_t r = 1; r < talvo.size(); ++r) logMu[talvo[r][0]] = number(talvo[r][1]);

    // talvo's logs carry six digits, and so do the counts: the sum is exact up to both.
    double counts = 0, tpm = 0, bound = 0;
    for (std::size_t r = 1; r < abundance.size(); ++r) {
      const double count = number(abundance[r][3]);
      counts += count;
      tpm += number(abundance[r][4]);
      const auto log = logMu.find(abundance[r][0]);
      if (log != logMu.end()) bound += count * (std::expm1(halfSixthDigit(log->second)) + 5e-6);
    }
    const int hits = readsWithHits(readFile(file(std::string(sample) + ".hits")));
    EXPECT_GT(hits, 100) << sample;
    EXPECT_NEAR(counts, hits, bound) << sample;
    EXPECT_NEAR(tpm, 1e6, 1e6 * 5e-6) << sample;
  }
}

TEST_F(ExportedDemo, SamplesOfOneTranscriptomeHaveTheSameRows) {
  // The second sample names its transcripts in another order; the exports line up anyway.
  ASSERT_NE(tsvRows(readFile(file("a.talvo"))), tsvRows(readFile(file("b.talvo"))));
  for (const char* table : {".abundance.tsv", ".posterior.tsv", ".gene.tsv"}) {
    const auto a = tsvRows(readFile(file(std::string("a") + table)));
    const auto b = tsvRows(readFile(file(std::string("b") + table)));
    ASSERT_EQ(a.size(), b.size()) << table;
    for (std::size_t r = 0; r < a.size(); ++r) EXPECT_EQ(a[r][0], b[r][0]) << table;
  }
}

TEST_F(ExportedDemo, GeneCountsAreTheirIsoformsCounts) {
  // Every transcript of the example is an isoform of one gene.
  double transcripts = 0, genes = 0, posteriorTranscripts = 0, posteriorGenes = 0;
  const auto abundance = tsvRows(readFile(file("a.abundance.tsv")));
  const auto posterior = tsvRows(readFile(file("a.posterior.tsv")));
  const auto gene = tsvRows(readFile(file("a.gene.tsv")));
  ASSERT_EQ(gene[0],
            (std::vector<std::string>{"gene_id", "est_counts", "tpm", "posterior_counts", "mcse"}));
  for (std::size_t r = 1; r < abundance.size(); ++r) transcripts += number(abundance[r][3]);
  for (std::size_t r = 1; r < posterior.size(); ++r)
    posteriorTranscripts += number(posterior[r][3]);
  for (std::size_t r = 1; r < gene.size(); ++r) {
    genes += number(gene[r][1]);
    posteriorGenes += number(gene[r][3]);
  }
  EXPECT_NEAR(genes, transcripts, transcripts * 1e-5);
  EXPECT_NEAR(posteriorGenes, posteriorTranscripts, posteriorTranscripts * 1e-5);
}

TEST_F(ExportedDemo, UsageAndInputErrorsExitWithStatusOne) {
  const RunResult usage = runProgram(TALVO_EXPORT_EXE, {file("a.hits")});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.rfind("Usage: talvo-export HITS_FILE OUTPUT_BASE\n", 0), 0u);

  // a's tables do not belong to b's hits file, whose reads name the transcripts in another order.
  const RunResult mismatch = runProgram(TALVO_EXPORT_EXE, {file("b.hits"), file("a")});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err.rfind("Error: the table '" + file("a.talvo") +
                                   "' does not match the hits file '" + file("b.hits") + "': ",
                               0),
            0u)
      << mismatch.err;
  EXPECT_EQ(mismatch.out, "");
}

TEST_F(ExportedDemo, ValuesTalvoNeverWritesAndRowsCutShortWriteNothing) {
  // The transcript table with field `field` (0 for the name) of its first data row replaced.
  const std::string transcripts = readFile(file("a.talvo"));
  const auto withField = [&](int field, const std::string& value) {
    std::size_t start = transcripts.find('\n') + 1;
    for (int i = 0; i < field; ++i) start = transcripts.find('\t', start) + 1;
    std::string text = transcripts;
    return text.replace(start, transcripts.find('\t', start) - start, value);
  };
  struct Case {
    const char* name;
    std::string table;  // the suffix of the table changed
    std::string text;
    std::string problem;
  };
  const std::string genes = readFile(file("a.gene.talvo"));
  const std::size_t lines = static_cast<std::size_t>(std::count(genes.begin(), genes.end(), '\n'));
  const std::size_t firstGene = genes.find('\n') + 1;
  const std::string firstGeneRow =
      genes.substr(firstGene, genes.find('\n', firstGene) + 1 - firstGene);
  const Case cases[] = {
      {"negative error", ".talvo", withField(3, "-0.5"),
       "line 2 has -0.5 as mcse, which talvo never writes there"},
      {"gene row repeated", ".gene.talvo", genes + firstGeneRow,
       "line " + std::to_string(lines + 1) + " repeats gene '" +
           firstGeneRow.substr(0, firstGeneRow.find('\t')) + "' of line 2"},
      {"nan estimate", ".talvo", withField(1, "nan"),
       "line 2 has nan as log_mu_em, which talvo never writes there"},
      {"infinite error", ".talvo", withField(3, "inf"),
       "line 2 has inf as mcse, which talvo never writes there"},
      {"last row cut short", ".gene.talvo", genes.substr(0, genes.size() - 4),
       "line " + std::to_string(lines) +
           " ends without the tab that ends every row talvo writes (cut short?)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir.file("a");
    for (const std::string suffix : {".hits", ".talvo", ".amalgamated.talvo", ".gene.talvo"})
      std::filesystem::copy(file("a" + suffix), base + suffix);
    writeFile(base + c.table, c.text);
    const RunResult r = runProgram(TALVO_EXPORT_EXE, {base + ".hits", base});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "Error: '" + base + c.table + "' is not a talvo table: " + c.problem + ".\n");
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(listDir(dir.path()).size(), 4u) << c.name;
  }
}

TEST_F(ExportedDemo, VersionAndClosingLineNameTheProgramVersion) {
  const RunResult version = runProgram(TALVO_EXPORT_EXE, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "talvo-export " TALVO_VERSION "\n");
  const RunResult exported = runProgram(TALVO_EXPORT_EXE, {file("a.hits"), file("a")});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out.rfind("talvo-export " TALVO_VERSION ": exported ", 0), 0u) << exported.out;
}

/// Runs `script` with Rscript; false with the reason in `why` when R or tximport is missing.
bool runR(const std::string& script, RunResult& result, std::string& why) {
  const char* path = std::getenv("PATH");
  std::string rscript;
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && std::filesystem::exists(d + "/Rscript")) {
      rscript = d + "/Rscript";
      break;
    }
  if (rscript.empty()) {
    why = "Rscript is not installed";
    return false;
  }
  const RunResult check = runProgram(rscript, {"-e", "library(tximport)"});
  if (check.status != 0) {
    why = "R has no tximport (Debian package r-bioc-tximport)";
    return false;
  }
  result = runProgram(rscript, {"-e", script});
  return true;
}

TEST_F(ExportedDemo, TximportReadsTheTablesAndReturnsTheirCounts) {
  // Both samples at once: tximport insists that their rows are the same.
  const std::string out = file("tximport.tsv");
  const std::string script =
      "suppressMessages(library(tximport))\n"
      "for (kind in c('abundance', 'posterior')) {\n"
      "  files <- c(a = paste0('" +
      file("a") +
      ".', kind, '.tsv'),\n"
      "             b = paste0('" +
      file("b") +
      ".', kind, '.tsv'))\n"
      "  txi <- tximport(files, type = 'kallisto', txOut = TRUE)\n"
      "  for (s in names(files)) {\n"
      "    cat(sprintf('%s\\t%s\\t%s\\t%.17g\\t%.17g\\t%.17g\\n', kind, s, rownames(txi$counts),\n"
      "        txi$counts[, s], txi$abundance[, s], txi$length[, s]), sep = '', file = '" +
      out +
      "', append = TRUE)\n"
      "  }\n"
      "}\n";
  RunResult r;
  std::string why;
  if (!runR(script, r, why)) {
    // CI installs R with tximport (scripts/install-deps.sh): there a missing one is a fault.
    if (testing::inCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::vector<std::string>> fromR;
  for (const auto& row : tsvRows(readFile(out))) fromR[row[0] + " " + row[1] + " " + row[2]] = row;
  std::size_t compared = 0;
  for (const char* kind : {"abundance", "posterior"}) {
    for (const char* sample : {"a", "b"}) {
      const auto table = tsvRows(readFile(file(std::string(sample) + "." + kind + ".tsv")));
      for (std::size_t row = 1; row < table.size(); ++row) {
        const auto& ours = table[row];
        const auto found = fromR.find(std::string(kind) + " " + sample + " " + ours[0]);
        ASSERT_NE(found, fromR.end()) << kind << " " << sample << " " << ours[0];
        EXPECT_EQ(number(found->second[3]), number(ours[3])) << ours[0];
        EXPECT_EQ(number(found->second[4]), number(ours[4])) << ours[0];
        EXPECT_EQ(number(found->second[5]), number(ours[2])) << ours[0];
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, fromR.size());
}

}  // namespace
}  // namespace talvo
