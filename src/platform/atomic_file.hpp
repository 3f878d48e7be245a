#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

class AtomicFolder;

/// The step of an AtomicFile that failed, for the owner's message.
enum class FileStep { kCreate, kWrite, kRename };

/// The InputError message for a failure of `step` on the file `finalName`, with the system's
/// error number `error`.
using FailureMessage = std::string (*)(const std::string& finalName, FileStep step, int error);

/// A file that appears under its final name only when it is complete. Text is gathered in a
/// buffer and written in large blocks to a temporary file beside the final name; commit() (or
/// commitTogether() for a set of files) renames it into place. An object dropped before that
/// removes its temporary file, and so does a terminating signal (platform/signal_cleanup.hpp). The
/// file gets the permissions of a new file under the umask.
///
/// The temporary name is as long as the final name (for names of six or more bytes): a hidden
/// name of the start of the final name, "~" and six random characters. So a folder that takes
/// the final name takes the temporary one too.
///
/// A final name that is a symlink is written through: its target (writeTarget) takes the
/// temporary file and the rename. A device or FIFO is opened and written directly, with no
/// temporary file and no rename; so is a name of one of the process's descriptors
/// (namedDescriptor: /dev/stdout, /dev/fd/3, ...), through a copy of that descriptor, so that
/// the text goes to the stream it names (appended where it was opened for appending).
///
/// Every failure throws InputError. Its message is `message(finalName, step, errno)` when a
/// FailureMessage is given, else "Error: cannot write " + what + " '" + final name + "': " + the
/// system's reason + ".\n".
class AtomicFile {
 public:
  /// Creates the temporary file beside `finalName`.
  AtomicFile(std::string finalName, std::string what);
  AtomicFile(std::string finalName, FailureMessage message);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends `text`; the buffer is written out once it holds 1 MiB.
  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushBytes) flush();
  }

  /// Hands the open descriptor of the temporary file to a writer of its own (a compressor, say),
  /// which writes it and closes it. append() must not be used after; commit() renames the file
  /// as usual, and the temporary name stays registered for removal until then.
  int takeDescriptor();

  /// Writes out the buffer and closes the temporary file, which then holds the whole text.
  /// Called by commit() when it has not been called before.
  void close();

  /// Closes the file and renames it to its final name, replacing a file of that name:
  /// commitTogether() of this file alone.
  void commit();

  const std::string& finalName() const { return finalName_; }

  /// Throws the InputError of `step` with the system's error number `error`.
  [[noreturn]] void fail(FileStep step, int error) const;

 private:
  friend void commitTogether(std::span<AtomicFile* const> files,
                             std::span<AtomicFolder* const> folders);
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

  AtomicFile(std::string finalName, std::string what, FailureMessage message);
  void flush();
  /// Closes and removes the temporary file unless it has been renamed into place.
  void discard() noexcept;

  bool direct() const { return targetName_.empty(); }

  std::string finalName_;
  std::string targetName_;  // the name the rename replaces; empty for a file written directly
  std::string what_;
  FailureMessage message_ = nullptr;
  std::string tempName_;  // empty when there is no temporary file to remove
  int fd_ = -1;
  int signalSlot_ = -1;                // where tempName_ is registered for a signal handler, or -1
  bool sharesStandardStream_ = false;  // written into standard output or error directly
  std::string buffer_;
};

/// A folder that appears under its final name only when it is complete: it is built under a
/// hidden temporary name beside the final one (named like an AtomicFile's) and swapped in by
/// commitTogether() with the files of its set; an earlier folder of that name is renamed away
/// first and removed after. A final name that is a symlink to a folder is written through, as
/// an AtomicFile's. Dropped before that, it removes the temporary folder. What is made
/// inside through makeFolder() and track() is removed by a terminating signal too.
class AtomicFolder {
 public:
  /// Creates the temporary folder beside `finalName`. Failures throw as an AtomicFile's do.
  AtomicFolder(std::string finalName, std::string what);
  ~AtomicFolder();
  AtomicFolder(const AtomicFolder&) = delete;
  AtomicFolder& operator=(const AtomicFolder&) = delete;

  /// The temporary folder, to write into.
  const std::string& path() const { return tempName_; }
  /// The name the folder gets once committed.
  const std::string& finalName() const { return finalName_; }
  /// Makes the folder `relative` (and the folders above it) inside; its full path.
  std::string makeFolder(const std::string& relative);
  /// Registers the file `path`, about to be written inside, for removal by a signal.
  void track(const std::string& path);

 private:
  friend void commitTogether(std::span<AtomicFile* const> files,
                             std::span<AtomicFolder* const> folders);
  [[noreturn]] void fail(int error) const;
  /// Renames an earlier folder of the final name to `backup` and this one into place; 0 or the
  /// errno of the failure, with everything as it was.
  int swapIn(std::string& backup) noexcept;
  /// Undoes swapIn().
  void swapBack(std::string& backup) noexcept;
  void forgetSlots() noexcept;

  std::string finalName_;
  std::string targetName_;  // finalName_ with its symlinks followed
  std::string what_;
  std::string tempName_;  // empty once swapped in
  std::vector<int> slots_;
  std::vector<std::string> inside_;  // what makeFolder() and track() named, in that order
};

/// Closes every file of `files` and renames them and the `folders` into place as one set: a
/// failure before or during the renames leaves every earlier file and folder of those names as
/// it was (one renamed before the failure is taken back, an earlier one restored) and removes
/// the temporary ones. An earlier file is kept by a hard link until the set is in place, or,
/// where the file system refuses one, renamed aside; no failure removes it. The renames happen
/// under an exclusive advisory lock (FolderLocks) of each folder involved and with the
/// terminating signals deferred, so neither a signal nor another process's set comes in
/// between. Only a power cut or SIGKILL between two renames can leave a mix.
void commitTogether(std::span<AtomicFile* const> files,
                    std::span<AtomicFolder* const> folders = {});

/// Proves that `finalName` can be created in its folder, its length limits included, by
/// creating and removing a temporary file as an AtomicFile does. Throws the AtomicFile's
/// InputError of the step kCreate otherwise.
void checkCanCreate(const std::string& finalName, const std::string& what);
void checkCanCreate(const std::string& finalName, FailureMessage message);

/// The folder of a file name: its parent, "." when it has none.
std::string folderOf(const std::string& fileName);

/// Proves that a file (or a `folder`) can be created beside `target` under a name of its length,
/// as an AtomicFile's or AtomicFolder's temporary one, and removes it; 0 or the errno of the
/// failure.
int probeCreate(const std::string& target, bool folder) noexcept;

}  // namespace talvo
