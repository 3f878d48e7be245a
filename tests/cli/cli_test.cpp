// End-to-end tests: the real executable on small hits files.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo {
namespace {

using testing::listDir;
using testing::readFile;
using testing::RunResult;
using testing::runTalvo;
using testing::TempDir;
using testing::writeFile;

const char* const kTableSuffixes[] = {".talvo", ".amalgamated.talvo", ".gene.talvo"};

/// Splits `text` at `separator`; a trailing separator gives a trailing empty field.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!text.empty() && text.back() == separator) fields.emplace_back();
  return fields;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result = split(text, '\n');
  if (!result.empty() && result.back().empty()) result.pop_back();
  return result;
}

/// Two genes, one identical pair, reads that hit one or two transcripts.
const char* const kSmallHits =
    "@TranscriptMetaData T1 1000 true\n"
    "@TranscriptMetaData T2 2000 true\n"
    "@TranscriptMetaData T3 1500 true\n"
    "@TranscriptMetaData T4 1500 true\n"
    "@TranscriptMetaData T5 800 true\n"
    "@GeneIsoforms G2 T1 T2\n"
    "@GeneIsoforms G10 T3 T4\n"
    "@GeneIsoforms G3 T5\n"
    "@IdenticalTranscripts T3 T4\n"
    "@IdenticalTranscripts T1\n"
    "@IdenticalTranscripts T5 T9\n"
    "@IdenticalTranscripts\n";

/// A hits file with `kSmallHits` as header and reads hitting T1 (400), T2 (100) and T3+T4 (300).
std::string smallHitsFile() {
  std::string text = kSmallHits;
  for (int i = 0; i < 400; ++i) text += ">r" + std::to_string(i) + "\nT1\n";
  for (int i = 0; i < 100; ++i) text += ">s" + std::to_string(i) + "\nT2\n";
  for (int i = 0; i < 300; ++i) text += ">u" + std::to_string(i) + "\nT4\nT3\n";
  return text;
}

/// A complete run in a fresh folder, with the trace directed into a folder of its own.
struct CompleteRun {
  TempDir dir;
  TempDir tmp;
  RunResult result;
  std::string base;

  explicit CompleteRun(const std::string& hits, const std::vector<std::string>& env = {}) {
    const std::string path = writeFile(dir.file("in.hits"), hits);
    base = dir.file("out");
    std::vector<std::string> fullEnv = env;
    fullEnv.push_back("TMPDIR=" + tmp.path().string());
    result = runTalvo({path, base}, fullEnv);
  }
  std::string table(int i) const { return readFile(base + kTableSuffixes[i]); }
};

TEST(Cli, UsageErrors) {
  const std::vector<std::vector<std::string>> argLists = {{}, {"a"}, {"a", "b", "c"}};
  for (const auto& args : argLists) {
    const RunResult r = runTalvo(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: talvo hits_file output_base\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, InputErrorsCreateNoTable) {
  struct Case {
    const char* name;
    std::string hits;  // empty: the hits file does not exist
    std::string message;
  };
  const Case cases[] = {
      {"missing file", "", "Error reading hits file.\n"},
      {"unknown keyword", "@TranscriptMetaData T1 100 true\n@Bogus x\n>r\nT1\n",
       "Error. Malformed hits file.\n"},
      {"no records", "@TranscriptMetaData T1 100 true\n", "Error. Malformed hits file.\n"},
      {"missing length", "@TranscriptMetaData T1 100 true\n>r\nT1\nT2\n",
       "Error: transcript 'T2' has hits but not found in @TranscriptMetaData header section.\n"},
      {"zero length", "@TranscriptMetaData T1 bp true\n>r\nT1\n",
       "Error: transcript 'T1' has hits but not found in @TranscriptMetaData header section.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path =
        c.hits.empty() ? dir.file("absent.hits") : writeFile(dir.file("in.hits"), c.hits);
    const RunResult r = runTalvo({path, dir.file("out")});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
    const std::vector<std::string> expected =
        c.hits.empty() ? std::vector<std::string>{} : std::vector<std::string>{"in.hits"};
    EXPECT_EQ(listDir(dir.path()), expected) << c.name;
  }
}

TEST(Cli, MissingTranscriptIsReportedAfterTheTransposition) {
  TempDir dir;
  const std::string path =
      writeFile(dir.file("in.hits"), "@TranscriptMetaData T1 100 true\n>r\nT1\n>s\nT7\nT8\n");
  const RunResult r = runTalvo({path, dir.file("out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Found 1 transcripts in 1 transcript combinations.\r"
            "Found 3 transcripts in 2 transcript combinations.\r\n"
            "Transposing M (this may take a while)...done (0 seconds).\n");
  EXPECT_EQ(
      r.err,
      "Error: transcript 'T7' has hits but not found in @TranscriptMetaData header section.\n");
}

TEST(Cli, OutputFolderMustExist) {
  TempDir dir;
  const std::string path = writeFile(dir.file("in.hits"), smallHitsFile());
  const RunResult r = runTalvo({path, dir.file("no/such/folder/out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no/such/folder"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"in.hits"});
}

/// The complete runs go with one thread, two, and seven: more threads than the three
/// combinations of smallHitsFile, so that most threads get empty blocks. Seven threads in each
/// of several tests at once are more threads than cores, as on a busy machine.
///
/// The tests that only read a run's console and tables share one run of smallHitsFile per thread
/// count, made by the first of them; tests/CMakeLists.txt runs each thread count's tests in one
/// process, so that they do share it.
class CompleteRuns : public ::testing::TestWithParam<int> {
 protected:
  std::vector<std::string> threads() const {
    return {"OMP_NUM_THREADS=" + std::to_string(GetParam())};
  }

  /// The shared run of smallHitsFile with this test's thread count.
  const CompleteRun& sharedRun() const {
    static std::map<int, std::unique_ptr<CompleteRun>> runs;
    std::unique_ptr<CompleteRun>& run = runs[GetParam()];
    if (!run) run = std::make_unique<CompleteRun>(smallHitsFile(), threads());
    return *run;
  }
};

INSTANTIATE_TEST_SUITE_P(Threads, CompleteRuns, ::testing::Values(1, 2, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

TEST_P(CompleteRuns, ConsoleAndFiles) {
  const CompleteRun& run = sharedRun();
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  const std::vector<std::string> out = lines(run.result.out);
  ASSERT_GE(out.size(), 5u);
  const std::vector<std::string> last(out.end() - 5, out.end());
  EXPECT_EQ(last[0],
            "Amalgamating transcripts and calculating Monte Carlo standard errors...done.");
  EXPECT_EQ(last[1], "Output files: ");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(last[2 + i], "              " + run.base + kTableSuffixes[i]);
  EXPECT_NE(run.result.out.find("Max. number of iterations: 1000. Epsilon: 0.10000.\n"),
            std::string::npos);
  EXPECT_NE(run.result.out.find("Gibbs iteration 8191       \r\n"), std::string::npos);
  EXPECT_TRUE(listDir(run.tmp.path()).empty()) << "the sample trace was left behind";
  EXPECT_EQ(listDir(run.dir.path()), (std::vector<std::string>{"in.hits", "out.amalgamated.talvo",
                                                               "out.gene.talvo", "out.talvo"}));
}

TEST_P(CompleteRuns, TableLayout) {
  const CompleteRun& run = sharedRun();
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const char* const headers[] = {"transcript_id", "amalgamated_transcript_ids", "gene_id"};
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> rows = lines(run.table(i));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], std::string(headers[i]) + "\tlog_mu_em\tlog_mu_gibbs\tmcse");
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const std::vector<std::string> fields = split(rows[r], '\t');
      ASSERT_EQ(fields.size(), 5u) << rows[r];
      EXPECT_EQ(fields[4], "") << rows[r];
    }
  }
  // Transcripts in order of first sight; T3 and T4 are first seen as "T4 T3".
  std::vector<std::string> ids;
  for (const std::string& row : lines(run.table(0))) ids.push_back(split(row, '\t')[0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"transcript_id", "T1", "T2", "T4", "T3"}));
  // Groups: joined ids, the empty group has no row, ids without hits still listed.
  std::vector<std::string> groups;
  for (const std::string& row : lines(run.table(1))) groups.push_back(split(row, '\t')[0]);
  EXPECT_EQ(groups,
            (std::vector<std::string>{"amalgamated_transcript_ids", "T3+T4", "T1", "T5+T9"}));
  // Genes in byte-wise order; G3 (no hits) has no row.
  std::vector<std::string> genes;
  for (const std::string& row : lines(run.table(2))) genes.push_back(split(row, '\t')[0]);
  EXPECT_EQ(genes, (std::vector<std::string>{"gene_id", "G10", "G2"}));
}

TEST_P(CompleteRuns, GroupValues) {
  const CompleteRun& run = sharedRun();
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const std::vector<std::string> transcripts = lines(run.table(0));
  const std::vector<std::string> groups = lines(run.table(1));
  // A group of one equals its transcript's row.
  EXPECT_EQ(groups[2], transcripts[1]);
  // A group none of whose ids had hits.
  EXPECT_EQ(groups[3], "T5+T9\t-inf\t-inf\tnan\t");
}

TEST_P(CompleteRuns, GibbsMeanMatchesTheConjugatePosterior) {
  const CompleteRun& run = sharedRun();
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const std::vector<std::string> rows = lines(run.table(0));
  // T1 and T2 are hit only by reads of their own: their posterior is gamma with shape n + 1.2 and
  // rate L + 0.001, where L = length * reads / 1e9. The tables round to six digits.
  struct Expected {
    int row;
    double reads, length;
  };
  const double totalReads = 800;
  for (const Expected e : {Expected{1, 400, 1000}, Expected{2, 100, 2000}}) {
    const std::vector<std::string> fields = split(rows[e.row], '\t');
    const double scaled = e.length * totalReads / 1e9;
    const double exact = std::log((e.reads + 1.2) / (scaled + 0.001));
    const double logGibbs = std::stod(fields[2]);
    const double mcse = std::stod(fields[3]);
    EXPECT_GT(mcse, 0.0);
    EXPECT_NEAR(logGibbs, exact, 5 * mcse + 1e-4) << rows[e.row];
    EXPECT_NEAR(std::stod(fields[1]), std::log(e.reads / scaled), 1e-4) << rows[e.row];
  }
}

TEST_P(CompleteRuns, SameResultsForEveryRun) {
  const CompleteRun& first = sharedRun();
  const CompleteRun second(smallHitsFile(), threads());
  ASSERT_EQ(first.result.status, 0) << first.result.err;
  ASSERT_EQ(second.result.status, 0) << second.result.err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first.table(i), second.table(i)) << kTableSuffixes[i];
}

TEST(Cli, ExistingTablesAreReplaced) {
  TempDir dir, tmp;
  const std::string path = writeFile(dir.file("in.hits"), smallHitsFile());
  for (const char* suffix : kTableSuffixes) writeFile(dir.file(std::string("out") + suffix), "old");
  const RunResult r = runTalvo({path, dir.file("out")}, {"TMPDIR=" + tmp.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* suffix : kTableSuffixes)
    EXPECT_NE(readFile(dir.file(std::string("out") + suffix)).substr(0, 3), "old");
  EXPECT_EQ(listDir(dir.path()).size(), 4u);
}

}  // namespace
}  // namespace talvo
