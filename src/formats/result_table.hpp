#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class AtomicFile;

// The layout of talvo's three result tables, for the writer in talvo and the reader in
// talvo-export: names, header lines, rows and the "+" join of group ids.

/// One of the tables: the suffix of its name after the output base and its header line
/// (without the line end).
struct TableLayout {
  std::string_view suffix;
  std::string_view header;
};

inline constexpr TableLayout kTranscriptTable{".talvo",
                                              "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse"};
inline constexpr TableLayout kGroupTable{
    ".amalgamated.talvo", "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse"};
inline constexpr TableLayout kGeneTable{".gene.talvo", "gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse"};

/// The three tables in the order talvo writes them.
inline constexpr std::array<TableLayout, 3> kResultTables{kTranscriptTable, kGroupTable,
                                                          kGeneTable};

/// The three table names: the output base followed by each suffix, in the order above.
std::vector<std::string> tableNames(const std::string& outputBase);

/// The name field of a group's row: its ids in their order, joined by "+". Replaces `out`.
void joinIds(const std::vector<std::string>& ids, std::string& out);

/// Appends the header line and its line end.
void appendHeader(AtomicFile& table, const TableLayout& layout);

/// Appends one data row: the name, each value after a tab in six-digit general notation, then
/// "\t\n".
void appendRow(AtomicFile& table, std::string_view name, double logMuEm, double logMuGibbs,
               double mcse);

/// One data row of a result table: the name field and the three values.
struct ResultRow {
  std::string name;
  double logMuEm = 0;
  double logMuGibbs = 0;
  double mcse = 0;
};

/// Reads the result table at `path`, whose first line must be `layout`'s header. Every further
/// line is a row as appendRow() writes it: a name, three numbers and an empty last field,
/// separated by tabs. A value may be -inf or nan only where talvo writes one: log_mu_em and
/// log_mu_gibbs are a number or -inf, mcse a number or nan. Throws InputError (status 1) when
/// the file cannot be read ("Error: cannot read the table 'PATH': REASON.\n") or is not such a
/// table ("Error: 'PATH' is not a talvo table: ...\n", naming the line).
std::vector<ResultRow> readResultTable(const std::string& path, const TableLayout& layout);

/// The rows of `text`, the content of a result table, as readResultTable reads them; `path`
/// only names the table in the messages.
std::vector<ResultRow> parseResultTable(std::string_view text, const TableLayout& layout,
                                        const std::string& path);

}  // namespace talvo
