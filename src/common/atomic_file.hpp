#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo {

/// A text file that appears under its final name only when it is complete. Text is gathered in a
/// buffer and written in large blocks to a temporary file beside the final name ("NAME.tmp-" and
/// six random characters); commit() renames it into place. An object dropped before commit()
/// removes its temporary file. The file gets the permissions of a new file under the umask.
///
/// Every failure throws InputError("Error: cannot write " + what + " '" + final name + "': " +
/// the system's reason + ".\n"), with `what` as given to the constructor.
class AtomicFile {
 public:
  /// Creates the temporary file beside `finalName`.
  AtomicFile(std::string finalName, std::string what);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends `text`; the buffer is written out once it holds 1 MiB.
  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushBytes) flush();
  }

  /// Writes out the buffer and closes the temporary file, which then holds the whole text.
  /// Called by commit() when it has not been called before.
  void close();

  /// Closes the file and renames it to its final name, replacing a file of that name.
  void commit();

  const std::string& finalName() const { return finalName_; }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

  void flush();
  /// Closes and removes the temporary file unless it has been renamed into place.
  void discard() noexcept;
  [[noreturn]] void fail() const;

  std::string finalName_;
  std::string what_;
  std::string tempName_;  // empty when there is no temporary file to remove
  int fd_ = -1;
  int signalSlot_ = -1;  // where tempName_ is registered for a signal handler, or -1
  std::string buffer_;
};

/// Removes, with unlink(2), the temporary files of the AtomicFile objects alive at the moment
/// (at most 8 at a time are registered). Async-signal-safe: meant for a SIGINT/SIGTERM handler,
/// so that an interrupted write leaves no "NAME.tmp-" file behind.
void removeTemporaryFilesFromSignalHandler() noexcept;

}  // namespace talvo
