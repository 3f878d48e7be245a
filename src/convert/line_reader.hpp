#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/white_space.hpp"

struct gzFile_s;

namespace talvo::convert {

/// Reads a plain or gzip-compressed text file line by line and counts the lines.
/// One reader per file; not for use by two threads.
class LineReader {
 public:
  /// Opens `path`; throws InputError when it cannot be opened.
  explicit LineReader(const std::string& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// Sets `line` to the next line without its line end (a line feed, and a carriage return
  /// before it). The view is valid until the next call. Returns false at the end of the file;
  /// throws InputError when the file cannot be read.
  bool next(std::string_view& line);
  /// The number of the line that `next` returned last, from 1.
  std::int64_t lineNumber() const { return lineNumber_; }
  /// Starts again from the first line.
  void rewind();
  const std::string& path() const { return path_; }

 private:
  bool fill();

  std::string path_;
  gzFile_s* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte of the buffer
  std::size_t end_ = 0;    // end of the bytes read into the buffer
  bool atEnd_ = false;
  std::int64_t lineNumber_ = 0;
};

/// `text` without the white space at its ends.
std::string_view trimmed(std::string_view text);

/// True when `text` holds a white-space character.
bool holdsWhiteSpace(std::string_view text);

}  // namespace talvo::convert
