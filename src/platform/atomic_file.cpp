/*
 * Writes output files and folders under temporary names beside their final ones and moves them
 * into place when they are committed. Temporary names are registered for removal by a signal, and
 * the destructors remove whatever was not committed. A commit closes the files, locks the parent
 * folders, swaps the folders in and then renames the files, holding on to the earlier versions
 * until the last rename has succeeded. An empty tempName_ marks an output that has nothing
 * temporary left to remove.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "platform/io_retry.hpp"
#include "platform/signal_cleanup.hpp"

namespace talvo {
namespace {

constexpr std::size_t kRandomChars = 6;

/// The permissions a newly created file gets under the process's umask.
mode_t newFileMode() {
  // The umask can be read only by setting it, so it is set to 0 and put back at once. A mask of
  // 022 gives 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

/// `count` random letters and digits.
std::string randomChars(std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomChars];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy source: time and process number still differ between attempts and programs.
    unsigned long mix = static_cast<unsigned long>(std::clock()) * 2654435761u ^
                        static_cast<unsigned long>(::getpid()) ^
                        static_cast<unsigned long>(time(nullptr));
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string text(count, 'x');
  for (std::size_t i = 0; i < count; ++i) text[i] = kAlphabet[bytes[i % sizeof bytes] % 62];
  return text;
}

/// A fresh name beside `finalName` of the same length (for base names of six bytes or more):
/// "." and the start of the base name, "~" and six random characters.
std::string siblingName(const std::string& finalName) {
  const std::size_t slash = finalName.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t baseLength = finalName.size() - baseStart;
  std::string name = finalName.substr(0, baseStart);
  // Room is needed for the dot, the tilde and the random characters: "result.txt" has 10 bytes,
  // keeps "re" and becomes ".re~" plus six. Seven bytes leave room for the dot alone; shorter
  // names become just the six characters.
  if (baseLength >= kRandomChars + 2) {
    name += '.';
    name.append(finalName, baseStart, baseLength - kRandomChars - 2);
    name += '~';
  } else if (baseLength == kRandomChars + 1) {
    name += '.';
  }
  return name + randomChars(kRandomChars);
}

/// Creates a fresh file beside `finalName`; its descriptor, or -1 with errno set. The name is
/// registered for removal by a signal before the file exists, so that no signal between the two
/// leaves the file behind; `slot` is its registration.
int createSibling(const std::string& finalName, std::string& name, int& slot) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = siblingName(finalName);
    slot = registerForRemoval(name);
    // O_EXCL makes the call fail on an existing file instead of opening it, so two writers cannot
    // end up sharing one temporary file.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Saved because unregistering may change errno, which the caller reads after a failure.
    const int error = errno;
    unregisterForRemoval(slot);
    errno = error;
    // A taken name is worth another try with new random characters; other errors would just
    // repeat.
    if (error != EEXIST) return -1;
  }
  return -1;
}

/// Links `finalName` under a fresh name beside it; that name, or "" when the file does not exist
/// or cannot be linked (a file system without hard links).
std::string linkBackup(const std::string& finalName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = siblingName(finalName);
    // A hard link leaves the file under its final name as well, so that name does not vanish while
    // the backup is made.
    if (::link(finalName.c_str(), name.c_str()) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

std::string defaultMessage(const std::string& what, const std::string& finalName, int error) {
  return "Error: cannot write " + what + " '" + finalName + "': " + std::strerror(error) + ".\n";
}

}  // namespace

AtomicFile::AtomicFile(std::string finalName, std::string what)
    : AtomicFile(std::move(finalName), std::move(what), nullptr) {}

AtomicFile::AtomicFile(std::string finalName, FailureMessage message)
    : AtomicFile(std::move(finalName), std::string(), message) {}

AtomicFile::AtomicFile(std::string finalName, std::string what, FailureMessage message)
    : finalName_(std::move(finalName)), what_(std::move(what)), message_(message) {
  std::string name;
  // Kept in a local until the file exists, so that tempName_ does not name a file this object did
  // not create.
  fd_ = createSibling(finalName_, name, signalSlot_);
  if (fd_ < 0) fail(FileStep::kCreate, errno);
  tempName_ = std::move(name);
  // The file was created for its owner only; give it the usual permissions.
  if (::fchmod(fd_, newFileMode()) != 0) {
    const int error = errno;
    // The destructor does not run for an object whose constructor throws, so the temporary file
    // has to be removed here.
    discard();
    fail(FileStep::kCreate, error);
  }
  buffer_.reserve(kFlushBytes + 4096);
}

AtomicFile::~AtomicFile() { discard(); }

// Hands the descriptor to the caller, who must close it. Buffered bytes go out first so that they
// precede whatever the caller writes; close and discard then see -1 and leave the descriptor
// alone.
int AtomicFile::takeDescriptor() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void AtomicFile::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  // Cleared before the result is checked: if fail throws, the destructor must not close the same
  // descriptor number again. An error from close counts as a failed write, since some file systems
  // report one only then.
  fd_ = -1;
  if (::close(fd) != 0) fail(FileStep::kWrite, errno);
}

void AtomicFile::commit() {
  AtomicFile* const self[] = {this};
  // A lone file is a set of one and gets the same folder lock, backup and rename.
  commitTogether(self);
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The file goes before its registration, so a signal between the two still finds the name
  // registered. After a commit tempName_ is empty and nothing is unlinked.
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
  unregisterForRemoval(signalSlot_);
  tempName_.clear();
}

void AtomicFile::flush() {
  if (buffer_.empty()) return;
  const int error = writeFully(fd_, buffer_.data(), buffer_.size());
  if (error != 0) fail(FileStep::kWrite, error);
  buffer_.clear();
}

void AtomicFile::fail(FileStep step, int error) const {
  throw InputError(message_ != nullptr ? message_(finalName_, step, error)
                                       : defaultMessage(what_, finalName_, error));
}

AtomicFolder::AtomicFolder(std::string finalName, std::string what)
    : finalName_(std::move(finalName)), what_(std::move(what)) {
  struct stat info;
  // Refuses a final name held by something other than a folder now, rather than after all the
  // output has been written.
  if (::stat(finalName_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) fail(ENOTDIR);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = siblingName(finalName_);
    int slot = registerForRemoval(name);
    // mkdir fails with EEXIST on a name already in use, so success means that the folder is new
    // and belongs to this object.
    if (::mkdir(name.c_str(), 0777) == 0) {  // the umask applies, as to a new folder
      tempName_ = std::move(name);
      slots_.push_back(slot);
      return;
    }
    const int error = errno;
    unregisterForRemoval(slot);
    if (error != EEXIST) fail(error);
  }
  fail(EEXIST);
}

AtomicFolder::~AtomicFolder() {
  // commitTogether clears tempName_ once the folder is in place, so this removes uncommitted
  // output only.
  if (!tempName_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tempName_, ignored);
  }
  forgetSlots();
}

// Creates the path one level at a time, parents first: "a/b" makes a, then a/b. Levels left by an
// earlier call are accepted, and an empty path returns the temporary folder itself.
std::string AtomicFolder::makeFolder(const std::string& relative) {
  std::string path = tempName_;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    path += '/';
    path.append(relative, start, end - start);
    track(path);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) fail(errno);
    start = end + 1;
  }
  return path;
}

void AtomicFolder::track(const std::string& path) { slots_.push_back(registerForRemoval(path)); }

void AtomicFolder::fail(int error) const {
  throw InputError(defaultMessage(what_, finalName_, error));
}

// Puts the new folder under the final name and returns 0 or an errno value. A rename cannot
// replace a folder that has content, so an earlier one is first moved aside to `backup`, which
// stays empty when there was none. tempName_ is kept, because swapBack needs it.
int AtomicFolder::swapIn(std::string& backup) noexcept {
  backup.clear();
  struct stat info;
  if (::lstat(finalName_.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    backup = siblingName(finalName_);
    if (::rename(finalName_.c_str(), backup.c_str()) != 0) {
      backup.clear();
      return errno;
    }
  }
  if (::rename(tempName_.c_str(), finalName_.c_str()) != 0) {
    const int error = errno;
    // The earlier folder returns to its name, so the caller has nothing to undo for this folder.
    if (!backup.empty()) ::rename(backup.c_str(), finalName_.c_str());
    backup.clear();
    return error;
  }
  return 0;
}

// Undoes a successful swapIn. The new folder must leave the final name before the earlier one can
// take it again; back under tempName_, it is removed by the destructor.
void AtomicFolder::swapBack(std::string& backup) noexcept {
  ::rename(finalName_.c_str(), tempName_.c_str());
  if (!backup.empty()) ::rename(backup.c_str(), finalName_.c_str());
  backup.clear();
}

void AtomicFolder::forgetSlots() noexcept {
  for (int& slot : slots_) unregisterForRemoval(slot);
  slots_.clear();
}

namespace {

/// Locks every folder that holds a file or folder of the set, in one order, so that no two
/// sets deadlock.
std::vector<std::unique_ptr<FolderLock>> lockFolders(std::vector<std::string> folders) {
  // With sorted names, the sets {b, a} and {a, b} both lock a first, so neither holds what the
  // other waits for.
  std::sort(folders.begin(), folders.end());
  // flock treats separately opened descriptors as rivals even within one process, so locking the
  // same folder twice would wait for ever.
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::unique_ptr<FolderLock>> locks;
  for (const std::string& folder : folders)
    locks.push_back(std::make_unique<FolderLock>(folder, FolderLock::kExclusive));
  return locks;
}

}  // namespace

void commitTogether(std::span<AtomicFile* const> files, std::span<AtomicFolder* const> folders) {
  // Closing flushes the buffers, so a write error throws here, before any final name has changed.
  for (AtomicFile* file : files) file->close();

  std::vector<std::string> parents;
  for (const AtomicFile* file : files) parents.push_back(folderOf(file->finalName_));
  for (const AtomicFolder* folder : folders) parents.push_back(folderOf(folder->finalName_));
  // Held until the function returns or throws, so the swaps, the renames and their undoing all
  // happen under the locks.
  const auto locks = lockFolders(std::move(parents));

  const DeferredSignals deferred;
  std::vector<std::string> folderBackups(folders.size());
  // The number of folders now in place. If the third swap fails it is 2, and folders 1 and 0 are
  // taken back in that order.
  std::size_t swapped = 0;
  const auto takeBackFolders = [&] {
    while (swapped > 0) {
      --swapped;
      folders[swapped]->swapBack(folderBackups[swapped]);
    }
  };
  for (; swapped < folders.size(); ++swapped) {
    if (const int error = folders[swapped]->swapIn(folderBackups[swapped])) {
      // Taken before the undoing, which counts `swapped` down to 0.
      AtomicFolder& failed = *folders[swapped];
      takeBackFolders();
      failed.fail(error);
    }
  }

  std::vector<std::string> backups;
  for (const AtomicFile* file : files) backups.push_back(linkBackup(file->finalName_));
  for (std::size_t i = 0; i < files.size(); ++i) {
    AtomicFile& file = *files[i];
    if (std::rename(file.tempName_.c_str(), file.finalName_.c_str()) == 0) {
      unregisterForRemoval(file.signalSlot_);
      // The temporary name is gone after the rename; clearing it keeps the destructor from
      // unlinking anything.
      file.tempName_.clear();
      continue;
    }
    // Saved because the calls that undo the renames set errno too.
    const int error = errno;
    // Take back the files renamed so far: the earlier file where there was one.
    for (std::size_t j = 0; j < i; ++j) {
      const std::string& name = files[j]->finalName_;
      if (!backups[j].empty() && std::rename(backups[j].c_str(), name.c_str()) == 0)
        backups[j].clear();
      else if (backups[j].empty())
        ::unlink(name.c_str());
    }
    for (const std::string& backup : backups)
      if (!backup.empty()) ::unlink(backup.c_str());
    takeBackFolders();
    file.fail(FileStep::kRename, error);
  }
  // All renames have succeeded, so the earlier versions are no longer needed for undoing.
  for (const std::string& backup : backups)
    if (!backup.empty()) ::unlink(backup.c_str());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Cleared first, so that the destructor does not try to remove a folder that has moved to its
    // final name.
    folders[i]->tempName_.clear();
    folders[i]->forgetSlots();
    std::error_code ignored;
    // The new folder is already in place, so a failure to delete the old one is not reported.
    if (!folderBackups[i].empty()) std::filesystem::remove_all(folderBackups[i], ignored);
  }
}

void checkCanCreate(const std::string& finalName, const std::string& what) {
  // Creates the temporary file and removes it again as the object goes out of scope. The file
  // under the final name is not touched, and a failure throws the same error as a real output
  // would.
  const AtomicFile probe(finalName, what);
}

void checkCanCreate(const std::string& finalName, FailureMessage message) {
  const AtomicFile probe(finalName, message);
}

std::string folderOf(const std::string& fileName) {
  const std::string parent = std::filesystem::path(fileName).parent_path().string();
  // "out/a.txt" gives "out"; a bare "a.txt" gives ".", since an empty path cannot be opened.
  return parent.empty() ? "." : parent;
}

FolderLock::FolderLock(const std::string& folder, Mode mode) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is left unlocked without an error, and fd_ stays -1 for the
  // destructor.
  if (fd_ < 0) return;
  const int operation = mode == kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_, operation) != 0) {
    // A signal handler may interrupt the wait for the lock; the wait then starts again.
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  // Closing the descriptor also releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvo
