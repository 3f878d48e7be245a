/*
 * Writes and reads talvo's tab-separated result tables, keeping both directions in one place so
 * that they agree on the format. Writing goes through appendHeader and then appendRow for each
 * row. Reading loads the whole file, checks the first line against the layout's header and passes
 * each further line to rowProblem, which fills the row or says what is wrong with it. Parsing is
 * strict: the first bad line ends it with an error, and no partial result is returned.
 */
#include "formats/result_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/error.hpp"
#include "formats/number_format.hpp"
#include "platform/atomic_file.hpp"
#include "platform/io_retry.hpp"

namespace talvo {
namespace {

[[noreturn]] void throwReadError(const std::string& path, int error) {
  throw InputError("Error: cannot read the table '" + path + "': " + std::strerror(error) + ".\n");
}

[[noreturn]] void throwNotATable(const std::string& path, const std::string& problem) {
  throw InputError("Error: '" + path + "' is not a talvo table: " + problem + ".\n");
}

/// The whole content of the file at `path`.
std::string readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwReadError(path, errno);
  std::string text;
  char block[1 << 16];
  for (;;) {
    std::size_t got = 0;
    // The error comes back as a value, so closing the descriptor before the throw cannot overwrite
    // it. Zero bytes without an error mark the end of the file.
    const int error = readSome(fd, block, sizeof block, got);
    if (error != 0) {
      ::close(fd);
      throwReadError(path, error);
    }
    if (got == 0) break;
    text.append(block, got);
  }
  ::close(fd);
  return text;
}

/// The number that fills all of `field`, or false.
bool parseValue(std::string_view field, double& value) {
  if (field.empty()) return false;
  // from_chars ignores the locale and takes "inf" and "nan", but no leading space or plus sign.
  // Comparing the end pointer refuses trailing text such as "1.5x".
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size();
}

/// What is wrong with one row, or "" when it is a row as talvo writes it.
std::string rowProblem(std::string_view line, ResultRow& row) {
  static constexpr const char* kNotARow = "is not a name and three numbers separated by tabs";
  std::string_view fields[5];
  std::size_t count = 0;
  for (;;) {
    const std::size_t tab = line.find('\t');
    // Tested before the store, so a sixth field is refused instead of written past the array.
    if (count == 5) return kNotARow;
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // A complete row splits into five fields, the last one empty, because of its closing tab. Four
  // fields pass here so that the missing tab can get its own message below.
  if (count < 4 || (count == 5 && !fields[4].empty()) || fields[0].empty()) return kNotARow;
  row.name.assign(fields[0]);
  if (!parseValue(fields[1], row.logMuEm) || !parseValue(fields[2], row.logMuGibbs) ||
      !parseValue(fields[3], row.mcse))
    return kNotARow;
  // Comes after the numbers are parsed, so this message is kept for rows that are otherwise well
  // formed. A file cut inside the last number, "1.25" to "1.2", still parses, and the missing tab
  // is what reveals it.
  if (count == 4) return "ends without the tab that ends every row talvo writes (cut short?)";
  // talvo writes -inf for a zero estimate and nan for an undefined error, nothing else.
  const struct {
    const char* column;
    double value;
    bool nanAllowed, minusInfAllowed;
  } checks[] = {{"log_mu_em", row.logMuEm, false, true},
                {"log_mu_gibbs", row.logMuGibbs, false, true},
                {"mcse", row.mcse, true, false}};
  for (const auto& check : checks) {
    // NaN and infinity are judged by the column's flags, and finite values always pass. Plus
    // infinity is refused in all three columns.
    const bool bad = std::isnan(check.value)   ? !check.nanAllowed
                     : std::isinf(check.value) ? !(check.minusInfAllowed && check.value < 0)
                                               : false;
    if (bad)
      return std::string("has ") + formatGeneral6(check.value) + " as " + check.column +
             ", which talvo never writes there";
  }
  return {};
}

}  // namespace

std::vector<std::string> tableNames(const std::string& outputBase) {
  std::vector<std::string> names;
  for (const TableLayout& layout : kResultTables)
    names.push_back(outputBase + std::string(layout.suffix));
  return names;
}

void joinIds(const std::vector<std::string>& ids, std::string& out) {
  out.clear();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    // The ids "a" and "b" give "a+b"; an empty list gives an empty name.
    if (k > 0) out += '+';
    out += ids[k];
  }
}

void appendHeader(AtomicFile& table, const TableLayout& layout) {
  table.append(layout.header);
  table.append("\n");
}

void appendRow(AtomicFile& table, std::string_view name, double logMuEm, double logMuGibbs,
               double mcse) {
  table.append(name);
  // Room for three values, each with its tab, and the closing tab and line end: 3 * 17 + 2 = 53
  // characters.
  char text[3 * (kGeneral6MaxChars + 1) + 2];
  char* p = text;
  for (const double value : {logMuEm, logMuGibbs, mcse}) {
    *p++ = '\t';
    p = formatGeneral6(p, value);
  }
  *p++ = '\t';
  *p++ = '\n';
  table.append(std::string_view(text, static_cast<std::size_t>(p - text)));
}

std::vector<ResultRow> parseResultTable(std::string_view text, const TableLayout& layout,
                                        const std::string& path) {
  if (text.empty()) throwNotATable(path, "it is empty");
  std::vector<ResultRow> rows;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line end is still parsed. A final line end adds no empty row, but a
    // blank line elsewhere is refused as a row.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != layout.header)
        throwNotATable(path, "its first line is not the header talvo writes");
      continue;
    }
    ResultRow row;
    const std::string problem = rowProblem(line, row);
    if (!problem.empty())
      throwNotATable(path, "line " + std::to_string(lineNumber) + " " + problem);
    rows.push_back(std::move(row));
  }
  // Empty when the table has a header and no rows, which is not an error.
  return rows;
}

std::vector<ResultRow> readResultTable(const std::string& path, const TableLayout& layout) {
  return parseResultTable(readWholeFile(path), layout, path);
}

}  // namespace talvo
