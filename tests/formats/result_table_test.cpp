/*
 * Holds the writer and the reader of result tables to one text format. The first test writes a
 * table through appendHeader and appendRow, compares the file byte for byte and reads it back with
 * readResultTable. The second hands damaged or foreign text straight to parseResultTable and
 * expects an error that names the table and the exact problem.
 */
#include "formats/result_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/atomic_file.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::readFile;
using testing::TempDir;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ResultTable, TheReaderReadsWhatTheWriterWrites) {
  TempDir dir;
  const std::string path = dir.file("x.amalgamated.talvo");
  std::string group;
  joinIds({"T1", "T2", "T3"}, group);
  {
    // The rows must be committed and the writer gone before the path is read, hence the inner
    // scope.
    AtomicFile table(path, "table");
    appendHeader(table, kGroupTable);
    appendRow(table, group, -2.5, 1e-05, kNan);
    appendRow(table, "T4", -kInf, -kInf, kNan);
    // A plus sign may also belong to a single name: T+5 comes back as one string, so the reader
    // does not split names.
    appendRow(table, "T+5", 1.0 / 3, 2.5e6, 1024);
    table.commit();
  }
  EXPECT_EQ(readFile(path),
            "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse\n"
            "T1+T2+T3\t-2.5\t1e-05\tnan\t\n"
            "T4\t-inf\t-inf\tnan\t\n"
            "T+5\t0.333333\t2.5e+06\t1024\t\n");
  const std::vector<ResultRow> rows = readResultTable(path, kGroupTable);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "T1+T2+T3");
  EXPECT_EQ(rows[0].logMuEm, -2.5);
  EXPECT_EQ(rows[0].logMuGibbs, 1e-05);
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(rows[0].mcse));
  EXPECT_EQ(rows[1].logMuEm, -kInf);
  EXPECT_EQ(rows[1].logMuGibbs, -kInf);
  EXPECT_EQ(rows[2].name, "T+5");
  // The file keeps six digits, so the value read is the decimal 0.333333 and not the 1.0 / 3
  // passed to appendRow.
  EXPECT_EQ(rows[2].logMuEm, 0.333333);
  EXPECT_EQ(rows[2].mcse, 1024);
  // A header without rows is a valid, empty table, whereas empty text is an error in the next
  // test.
  EXPECT_TRUE(parseResultTable(std::string(kGeneTable.header) + "\n", kGeneTable, "t").empty());
}

TEST(ResultTable, RejectsWhatTalvoDoesNotWrite) {
  const std::string header = std::string(kGeneTable.header);
  const std::string badLine2 = "line 2 is not a name and three numbers separated by tabs";
  const std::string never = ", which talvo never writes there";
  // What is legal depends on the column: the test above reads -inf as a log_mu value and nan as
  // mcse, while here nan or inf as log_mu and either infinity as mcse are refused. The message
  // about the missing final tab is for rows whose name and three numbers are all there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is empty"},
      {std::string(kTranscriptTable.header) + "\n",
       "its first line is not the header talvo writes"},
      {header + "\t\n", "its first line is not the header talvo writes"},
      {header + "\nG1\t1\t2\t\n", badLine2},
      {header + "\nG1\t1\t2\t3\t4\n", badLine2},
      {header + "\nG1\t1\t2\t3\t\t\n", badLine2},
      {header + "\n\t1\t2\t3\t\n", badLine2},
      {header + "\nG1\t1.5x\t2\t3\t\n", badLine2},
      {header + "\nG1\t1\t\t3\t\n", badLine2},
      {header + "\nG1 1 2 3\n", badLine2},
      {header + "\nG1\t1\t2\t3\t\n\n", "line 3 is not a name and three numbers separated by tabs"},
      // A last row cut short: its number may be whole, its trailing tab is not.
      {header + "\nG1\t1\t2\t3\t\nG2\t1\t2\t0.016",
       "line 3 ends without the tab that ends every row talvo writes (cut short?)"},
      {header + "\nG1\t1\t2\t3\n",
       "line 2 ends without the tab that ends every row talvo writes (cut short?)"},
      {header + "\nG1\tnan\t2\t3\t\n", "line 2 has nan as log_mu_em" + never},
      {header + "\nG1\tinf\t2\t3\t\n", "line 2 has inf as log_mu_em" + never},
      {header + "\nG1\t1\tnan\t3\t\n", "line 2 has nan as log_mu_gibbs" + never},
      {header + "\nG1\t1\tinf\t3\t\n", "line 2 has inf as log_mu_gibbs" + never},
      {header + "\nG1\t1\t2\tinf\t\n", "line 2 has inf as mcse" + never},
      {header + "\nG1\t1\t2\t-inf\t\n", "line 2 has -inf as mcse" + never},
  };
  for (const auto& [text, problem] : cases) {
    EXPECT_EQ(inputErrorMessage([&] { parseResultTable(text, kGeneTable, "dir/x.gene.talvo"); }),
              "Error: 'dir/x.gene.talvo' is not a talvo table: " + problem + ".\n")
        << text;
  }
}

}  // namespace
}  // namespace talvo
