#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo {

/// One data row of a talvo result table: the name field and the three values.
struct ResultRow {
  std::string name;
  double logMuEm = 0;
  double logMuGibbs = 0;
  double mcse = 0;
};

/// The header lines of talvo's three result tables, without their line ends.
inline constexpr std::string_view kTranscriptTableHeader =
    "transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse";
inline constexpr std::string_view kGroupTableHeader =
    "amalgamated_transcript_ids\tlog_mu_em\tlog_mu_gibbs\tmcse";
inline constexpr std::string_view kGeneTableHeader = "gene_id\tlog_mu_em\tlog_mu_gibbs\tmcse";

/// Reads the talvo result table at `path`, whose first line must be `headerLine`. Every further
/// line is a row of a name and three numbers ("-inf", "inf" and "nan" included), separated by
/// tabs, with or without the tab that talvo puts at the end. Throws InputError (status 1) when
/// the file cannot be read ("Error: cannot read the table 'PATH': REASON.\n") or is not such a
/// table ("Error: 'PATH' is not a talvo table: ...\n").
std::vector<ResultRow> readResultTable(const std::string& path, std::string_view headerLine);

/// The rows of `text`, the content of a result table, as readResultTable reads them; `path`
/// only names the table in the messages.
std::vector<ResultRow> parseResultTable(std::string_view text, std::string_view headerLine,
                                        const std::string& path);

}  // namespace talvo
