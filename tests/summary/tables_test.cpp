/*
 * Exercises writing the result tables of a run, and the check that refuses an output base before
 * anything is written. The writing tests pass a base path and, except for the empty run, the ids
 * and summaries of one Example to writeTables, then read back the three files whose names are the
 * base plus a suffix. They compare whole contents, folder listings and permission bits, so stray
 * files and half-replaced sets show up too. The later tests take the base alone, through
 * outputFolder and checkRunFiles, and compare complete error messages. Each test that touches the
 * disk works in its own TempDir.
 */
#include "summary/tables.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/error.hpp"
#include "platform/output_rule.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

/// A small run: three transcripts, four groups (one empty, one without hits), six genes.
struct Example {
  std::vector<std::string> transcriptIds{"T1", "T2", "T3"};
  // The empty second group keeps its slot in the summaries but gets no row, so a row number is not
  // an index into them: "Tx+Ty" is the third row and reads index 3. Tnohit is not among the
  // transcript ids, yet it must still appear in the joined name.
  IdenticalTranscriptGroups groups{{"T1"}, {}, {"T2", "Tnohit", "T3"}, {"Tx", "Ty"}};
  // Listed out of order on purpose. The summaries are indexed by sorted id, so G2, first here,
  // reads index 2 (log_mu_gibbs 3), after G1 and G10.
  GeneIsoformMap genes{{"G2", {"T2"}}, {"G10", {"T1"}}, {"G1", {"T3"}}, {"G3", {}},
                       {"G4", {}},     {"G5", {"T1"}},  {"G6", {"T3"}}};
  Summaries summaries;

  Example() {
    // Unlogged EM values: log gives 0, -inf, log 2.
    summaries.transcripts = {{1.0, 0.0, 2.0}, {-2.5, 2.5e6, 1e-05}, {kNan, 1024.0, 1.5e-07}};
    // The values also pin the number format of six significant digits: -1.0 / 3 comes out as
    // -0.333333, while 0.000123456 keeps all of its digits.
    summaries.groups = {
        {1.0, 0.0, 2.0, 0.0}, {-2.5, -kInf, -1.0 / 3, -kInf}, {kNan, kNan, 0.000123456, kNan}};
    // Genes in byte-wise order: G1, G10, G2, G3, G4, G5, G6.
    summaries.genes = {{2.0, 1.0, 2.0, 2.0, 0.0, 2.0, kInf},
                       {0.0, 0.5, 3.0, -1.0, -kInf, kNan, 1e-300},
                       {0.1, 0.2, 0.3, 0.4, kNan, 0.6, 0.7}};
  }
};

TEST(Tables, WritesTheThreeTablesByteForByte) {
  TempDir dir;
  const Example run;
  const std::string base = dir.file("run");
  writeTables(base, run.transcriptIds, run.groups, run.genes, run.summaries);

  // Each data row ends with a tab before the newline, whereas the header does not. Only the EM
  // column is logged on writing: 2.0 becomes 0.693147, and 0.0 becomes -inf rather than an error.
  EXPECT_EQ(readFile(base + ".talvo"),
            "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n"
            "T1\t0\t-2.5\tnan\t\n"
            "T2\t-inf\t2.5e+06\t1024\t\n"
            "T3\t0.693147\t1e-05\t1.5e-07\t\n");
  EXPECT_EQ(readFile(base + ".amalgamated.talvo"),
            "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\n"
            "T1\t0\t-2.5\tnan\t\n"
            "T2+Tnohit+T3\t0.693147\t-0.333333\t0.000123456\t\n"
            "Tx+Ty\t-inf\t-inf\tnan\t\n");
  // Only genes with log_mu_gibbs above 0 (G1 is exactly 0, G3 below, G4 -inf, G5 nan).
  EXPECT_EQ(readFile(base + ".gene.talvo"),
            "gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n"
            "G10\t0\t0.5\t0.2\t\n"
            "G2\t0.693147\t3\t0.3\t\n"
            "G6\tinf\t1e-300\t0.7\t\n");
}

TEST(Tables, EmptyRunWritesHeadersOnly) {
  TempDir dir;
  const std::string base = dir.file("empty");
  writeTables(base, {}, {}, {}, Summaries{});
  EXPECT_EQ(readFile(base + ".talvo"), "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  EXPECT_EQ(readFile(base + ".amalgamated.talvo"),
            "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
  EXPECT_EQ(readFile(base + ".gene.talvo"), "gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n");
}

TEST(Tables, ReplacesExistingTablesWholeWithUsualPermissions) {
  TempDir dir;
  const Example run;
  const std::string base = dir.file("run");
  // The old files are far longer than the new tables, so writing over them without truncation
  // would leave a tail of x's. That is looked for in the transcript table, because the group table
  // has an x of its own in "Tx".
  for (const std::string& name : tableNames(base))
    writeFile(name, std::string(100000, 'x') + "\nold table\n");

  // The umask belongs to the whole process, so it is fixed just for the write and then put back.
  // With 022, the usual creation mode 0666 becomes the 0644 expected below.
  const mode_t previous = ::umask(022);
  writeTables(base, run.transcriptIds, run.groups, run.genes, run.summaries);
  ::umask(previous);

  EXPECT_EQ(readFile(base + ".talvo").substr(0, 14), "transcript_id\t");
  EXPECT_EQ(readFile(base + ".talvo").find('x'), std::string::npos);
  // Exactly three names: no temporary or backup file may remain beside the tables.
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{"run.amalgamated.talvo", "run.gene.talvo", "run.talvo"}));
  struct stat info;
  ASSERT_EQ(::stat((base + ".gene.talvo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(Tables, FailureNamesTheTableAndLeavesTheEarlierSetAsItWas) {
  TempDir dir;
  const Example run;
  const std::string base = dir.file("run");
  writeFile(base + ".talvo", "earlier\n");
  // A folder under the gene table's name: its rename fails after the first two renames.
  std::filesystem::create_directory(base + ".gene.talvo");
  writeFile(base + ".gene.talvo/keep", "");

  EXPECT_EQ(inputErrorMessage([&] {
              writeTables(base, run.transcriptIds, run.groups, run.genes, run.summaries);
            }),
            "Error: cannot write the result table '" + base + ".gene.talvo': Is a directory.\n");
  // The group table had no earlier version, so after the failure it must be gone again, while the
  // transcript table must be back to its old text.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"run.gene.talvo", "run.talvo"}));
  EXPECT_EQ(readFile(base + ".talvo"), "earlier\n");

  const std::string missing = dir.file("missing/run");
  EXPECT_EQ(
      inputErrorMessage(
          [&] { writeTables(missing, run.transcriptIds, run.groups, run.genes, run.summaries); }),
      "Error: cannot write the result table '" + missing + ".talvo': No such file or directory.\n");
}

TEST(OutputFolder, IsTheParentOfTheBase) {
  // A base without a slash means the current folder, and one directly under the root keeps the "/"
  // instead of becoming empty.
  const std::pair<const char*, const char*> cases[] = {
      {"run1", "."}, {"out/run1", "out"}, {"out/", "out/"}, {"/run1", "/"}, {"a/b/run", "a/b"}};
  for (const auto& [base, folder] : cases) EXPECT_EQ(outputFolder(base), folder) << base;
}

/// The output rule's check of the tables of `base`, as talvo makes it.
void checkTables(const std::string& base) {
  RunFiles files;
  files.bases.push_back(base);
  for (const std::string& name : tableNames(base)) files.outputs.push_back({name, kTableWhat});
  checkRunFiles(files);
}

TEST(OutputFolder, CheckAcceptsOnlyAnExistingWritableFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("out"));
  std::filesystem::create_directory(dir.file("out/taken.gene.talvo"));
  writeFile(dir.file("plain"), "a file\n");
  // The longest base whose every table name the file system takes (".amalgamated.talvo" is
  // the longest suffix, 18 bytes), and one byte more.
  const std::string longest = dir.file("out/" + std::string(255 - 18, 'b'));
  struct Case {
    std::string base;
    std::string problem;  // empty when the folder is fine
  };
  const std::string table = "Error: cannot write the result table '";
  const std::string hidden =
      ": it would name hidden files by their suffix alone; end it with a "
      "name.\n";
  // One more b makes 238, which still fits with ".talvo" (244 bytes) and ".gene.talvo" (249) but
  // not with ".amalgamated.talvo" (256), hence the table named in the last case. Likewise
  // "out/taken" fails on its gene table alone.
  const Case cases[] = {
      {dir.file("out/run1"), ""},
      {longest, ""},
      {dir.file("out/"),
       "Error: the output base '" + dir.file("out/") + "' has an empty last part" + hidden},
      {".", "Error: the output base '.' ends in '.', a name of a folder" + hidden},
      {dir.file("out/.."), "Error: the output base '" + dir.file("out/..") +
                               "' ends in '..', a name of a folder" + hidden},
      {dir.file("missing/run1"), table + dir.file("missing/run1.talvo") + "': folder '" +
                                     dir.file("missing") + "' does not exist.\n"},
      {dir.file("plain/run1"),
       table + dir.file("plain/run1.talvo") + "': '" + dir.file("plain") + "' is not a folder.\n"},
      {dir.file("plain/sub/run1"), table + dir.file("plain/sub/run1.talvo") + "': folder '" +
                                       dir.file("plain/sub") + "' does not exist.\n"},
      {dir.file("out/taken"), table + dir.file("out/taken.gene.talvo") + "': Is a directory.\n"},
      {longest + "b", table + longest + "b.amalgamated.talvo': File name too long.\n"},
  };
  for (const Case& c : cases) {
    if (c.problem.empty()) {
      EXPECT_NO_THROW(checkTables(c.base)) << c.base;
    } else {
      EXPECT_EQ(inputErrorMessage([&] { checkTables(c.base); }), c.problem);
    }
  }
  // The check must leave no trace, whether it accepts or refuses: no probe file, and no missing
  // folder created.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out", "plain"}));
  EXPECT_EQ(listDir(dir.file("out")), std::vector<std::string>{"taken.gene.talvo"});
}

TEST(OutputFolder, CheckRejectsAnUnwritableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir;
  const std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  // Read and search permission stay, so the folder can still be found and examined, and the
  // missing write permission is the one reason to refuse it.
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_EQ(inputErrorMessage([&] { checkTables(locked + "/run1"); }),
            "Error: cannot write the result table '" + locked + "/run1.talvo': folder '" + locked +
                "' is not writable.\n");
}

}  // namespace
}  // namespace talvo
