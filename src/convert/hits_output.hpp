#pragma once

#include <string>
#include <string_view>

struct BGZF;
struct hts_tpool;

namespace talvo::convert {

/// The destination of a hits file: standard output ("-"), or a file that is written under a
/// temporary name beside it and renamed into place by `commit`, so that a failed run leaves
/// nothing under the final name. A name ending in ".gz" is written gzip-compressed (BGZF, a
/// series of gzip members), compressed on the threads of `pool` when one is given.
class HitsOutput {
 public:
  /// Opens the destination; throws InputError when it cannot be created.
  HitsOutput(const std::string& path, hts_tpool* pool);
  /// Removes the temporary file unless `commit` has run.
  ~HitsOutput();
  HitsOutput(const HitsOutput&) = delete;
  HitsOutput& operator=(const HitsOutput&) = delete;

  /// Appends `text`; buffered.
  void write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushSize) flush();
  }
  /// Writes everything out, closes the file and gives it its final name. Throws InputError
  /// when writing fails.
  void commit();

 private:
  static constexpr size_t kFlushSize = size_t{1} << 20;

  void flush();
  [[noreturn]] void writeError(const char* what) const;

  std::string path_;
  std::string temporaryPath_;  // empty for standard output
  int fd_ = -1;
  BGZF* compressed_ = nullptr;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace talvo::convert
