#pragma once

#include <span>
#include <string>

namespace talvo {

/// The sample trace: a private temporary file of the kept Gibbs states, one line per state.
/// The object owns the file: it removes it when destroyed unless remove() already did, so an
/// error exit leaves no trace behind. A moved-from object owns nothing. Only the main thread
/// uses it, between parallel regions.
class SampleTrace {
 public:
  /// Creates a fresh file "talvo-trace-XXXXXX", exclusively and readable and writable by its
  /// owner only, in the standard library's temporary directory (TMPDIR honoured), and registers
  /// it for removeActiveTraceFromSignalHandler(). Throws InputError naming the directory and the
  /// system's reason when that fails.
  static SampleTrace create();

  SampleTrace(SampleTrace&& other) noexcept;
  SampleTrace& operator=(SampleTrace&&) = delete;
  SampleTrace(const SampleTrace&) = delete;
  ~SampleTrace();

  /// Appends one state as a line (every value in general notation with six significant digits,
  /// each followed by a space, then a line feed) with one write(2), which is its flush.
  /// Throws InputError naming the file and the system's reason, after removing the file, when
  /// the write fails.
  void appendState(std::span<const double> mu);
  /// Closes the file for writing; the path stays available for reading it back. Throws
  /// InputError, after removing the file, on failure.
  void close();
  /// Closes the file if it is open and removes it (a failure to remove is ignored).
  void remove() noexcept;

  const std::string& path() const { return path_; }

 private:
  SampleTrace(std::string path, int fd);
  [[noreturn]] void fail(const char* what, int error);

  std::string path_;
  int fd_ = -1;
  bool ownsFile_ = false;
  std::string line_;  // reused buffer for one line
};

/// Removes the trace most recently created and not yet removed, if any, with unlink(2).
/// Async-signal-safe: meant for a SIGINT/SIGTERM handler that must not leave the trace behind.
void removeActiveTraceFromSignalHandler() noexcept;

}  // namespace talvo
