/*
 * Cuts a file into lines out of one buffer: next takes them from the unread bytes between begin_
 * and end_, and calls fill when no line feed is left there. The returned view points into that
 * buffer, which fill moves or regrows, hence its short life.
 */
#include "convert/line_reader.hpp"

#include <zlib.h>

#include <cstring>

#include "common/error.hpp"

namespace talvo::convert {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

}  // namespace

LineReader::LineReader(const std::string& path) : path_(path), buffer_(2 * kChunk) {
  file_ = gzopen(path.c_str(), "rb");
  if (file_ == nullptr) throw InputError("talvo-hits: cannot open " + path + "\n");
  gzbuffer(file_, 256 * 1024);
}

LineReader::~LineReader() {
  if (file_ != nullptr) gzclose(file_);
}

bool LineReader::fill() {
  if (atEnd_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Keeps room for one full read. A line longer than the buffer makes it grow: 2 MiB filled
  // without a line feed become 4 MiB.
  if (buffer_.size() - end_ < kChunk) buffer_.resize(buffer_.size() * 2);
  const int got = gzread(file_, buffer_.data() + end_, static_cast<unsigned>(kChunk));
  if (got < 0) throw InputError("talvo-hits: cannot read " + path_ + "\n");
  if (got == 0) atEnd_ = true;
  end_ += static_cast<std::size_t>(got);
  return got > 0;
}

bool LineReader::next(std::string_view& line) {
  while (true) {
    const char* start = buffer_.data() + begin_;
    const void* found = std::memchr(start, '\n', end_ - begin_);
    // At the end of the file, leftover bytes without a line feed still make a line: "a\nb" gives
    // two lines, and so does "a\nb\n".
    if (found != nullptr || (atEnd_ && begin_ < end_)) {
      const char* stop = found != nullptr ? static_cast<const char*>(found) : buffer_.data() + end_;
      std::size_t length = static_cast<std::size_t>(stop - start);
      begin_ += length + (found != nullptr ? 1 : 0);
      if (length > 0 && start[length - 1] == '\r') --length;
      line = std::string_view(start, length);
      ++lineNumber_;
      return true;
    }
    if (!fill() && begin_ == end_) return false;
  }
}

void LineReader::rewind() {
  if (gzrewind(file_) != 0) throw InputError("talvo-hits: cannot read " + path_ + " again\n");
  // Bytes buffered from the old position have to go, or next would return them first.
  begin_ = end_ = 0;
  atEnd_ = false;
  lineNumber_ = 0;
}

std::string_view trimmed(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && isWhiteSpace(text[first])) ++first;
  while (last > first && isWhiteSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool holdsWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (isWhiteSpace(c)) return true;
  }
  return false;
}

}  // namespace talvo::convert
