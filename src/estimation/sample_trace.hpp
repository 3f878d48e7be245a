#pragma once

#include <span>
#include <string>

namespace talvo {

/// The sample trace: a private temporary file of the kept Gibbs states, one line per state.
/// The object owns the file: it removes it when destroyed unless remove() already did.
class SampleTrace {
 public:
  /// Creates a fresh file, exclusively and readable and writable by its owner only, in the
  /// standard library's temporary directory (TMPDIR honoured). Throws InputError on failure.
  static SampleTrace create();

  SampleTrace(SampleTrace&& other) noexcept;
  SampleTrace& operator=(SampleTrace&&) = delete;
  SampleTrace(const SampleTrace&) = delete;
  ~SampleTrace();

  /// Appends one state as a line (every value in general notation with six significant digits,
  /// each followed by a space) and flushes it. Throws InputError, after removing the file,
  /// when the write fails.
  void appendState(std::span<const double> mu);
  /// Closes the file for writing. Throws InputError, after removing the file, on failure.
  void close();
  /// Removes the file (a failure is ignored).
  void remove() noexcept;

  const std::string& path() const { return path_; }

 private:
  SampleTrace(std::string path, int fd);

  std::string path_;
  int fd_ = -1;
  std::string line_;  // reused buffer for one line
};

}  // namespace talvo
