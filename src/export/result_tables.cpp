/*
 * Reads a result table into memory and parses it strictly into rows. readResultTable loads the
 * whole file, and parseResultTable then cuts it into lines, compares the first with the expected
 * header and turns each later line into one row. Any deviation throws an InputError that names the
 * file, so callers never get part of a table.
 */
#include "export/result_tables.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/error.hpp"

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
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      throwReadError(path, error);
    }
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

/// The number that fills all of `field`, or false.
bool parseNumber(std::string_view field, double& value) {
  if (field.empty()) return false;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be used up: "1.5x" parses as 1.5 but stops before the x and is refused.
  return ec == std::errc() && end == field.data() + field.size();
}

/// The fields of one row: a non-empty name and three numbers, then nothing or an empty field.
bool parseRow(std::string_view line, ResultRow& row) {
  std::string_view fields[5];
  std::size_t count = 0;
  for (;;) {
    const std::size_t tab = line.find('\t');
    // Reached with five fields stored only when another tab followed the fifth, so a sixth field
    // is refused before it could be written past the array.
    if (count == 5) return false;
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // Four fields, or five with the last one empty, as a tab at the end of the line produces. A
  // blank line has a single empty field and fails here.
  if (count < 4 || (count == 5 && !fields[4].empty()) || fields[0].empty()) return false;
  row.name.assign(fields[0]);
  return parseNumber(fields[1], row.logMuEm) && parseNumber(fields[2], row.logMuGibbs) &&
         parseNumber(fields[3], row.mcse);
}

}  // namespace

// `path` serves only the messages; nothing is opened here. A table with just its header gives no
// rows and is no error.
std::vector<ResultRow> parseResultTable(std::string_view text, std::string_view headerLine,
                                        const std::string& path) {
  if (text.empty()) throwNotATable(path, "it is empty");
  std::vector<ResultRow> rows;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The line end is removed with its line, so a final newline leaves the text empty and adds no
    // blank row; a last line without one is taken as well.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != headerLine) throwNotATable(path, "its first line is not the header talvo writes");
      continue;
    }
    ResultRow row;
    if (!parseRow(line, row))
      throwNotATable(path, "line " + std::to_string(lineNumber) +
                               " is not a name and three numbers separated by tabs");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ResultRow> readResultTable(const std::string& path, std::string_view headerLine) {
  return parseResultTable(readWholeFile(path), headerLine, path);
}

}  // namespace talvo
