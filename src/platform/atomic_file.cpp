#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "platform/io_retry.hpp"
#include "platform/output_rule.hpp"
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

/// Creates a fresh folder beside `finalName` (registered as createSibling's file is); 0 or the
/// errno of the failure.
int createSiblingFolder(const std::string& finalName, std::string& name, int& slot) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = siblingName(finalName);
    slot = registerForRemoval(name);
    if (::mkdir(name.c_str(), 0777) == 0) return 0;  // the umask applies, as to a new folder
    const int error = errno;
    unregisterForRemoval(slot);
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

/// Where the earlier file of a name is kept while a set is renamed into place: until the set is
/// complete, or put back after a failure.
struct Backup {
  std::string name;      // empty when there is no earlier file
  bool renamed = false;  // moved aside rather than linked: the name is its only name now
};

/// Keeps the earlier file of `target`, if any, under a fresh name beside it: a hard link, or
/// where the file system refuses one, the file itself renamed aside. 0 or the errno of the
/// failed rename, with the file as it was.
int backUp(const std::string& target, Backup& backup) noexcept {
  backup = Backup{};
  struct stat info;
  // A folder is never moved: the rename over it fails, and the set with it.
  if (::lstat(target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = siblingName(target);
    if (::link(target.c_str(), name.c_str()) == 0) {
      backup.name = std::move(name);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = siblingName(target);
    if (::lstat(name.c_str(), &info) == 0) continue;
    if (::rename(target.c_str(), name.c_str()) != 0) return errno;
    backup = Backup{std::move(name), true};
    return 0;
  }
  return EEXIST;
}

/// Removes `path` and, for a folder, everything inside, holding one descriptor at a time (each
/// folder's names are read, and the folder closed, before any of them is removed), so that it
/// works with a single descriptor free. Symlinks are removed, never followed.
void removeTree(const std::string& path) noexcept {
  try {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode)) {
      ::unlink(path.c_str());
      return;
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(dir);
    }
    for (const std::string& name : names) removeTree(path + '/' + name);
    ::rmdir(path.c_str());
  } catch (...) {
    // Out of memory for the names: what is left stays.
  }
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
  buffer_.reserve(kFlushBytes + 4096);
  if (const int named = namedDescriptor(finalName_); named >= 0) {
    // A name of one of our descriptors: the text goes to that stream, at its offset.
    const int flags = ::fcntl(named, F_GETFL);
    if (flags < 0) fail(FileStep::kCreate, EBADF);
    if ((flags & O_ACCMODE) == O_RDONLY) fail(FileStep::kCreate, EBADF);
    fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) fail(FileStep::kCreate, errno);
    sharesStandardStream_ = named == STDOUT_FILENO || named == STDERR_FILENO;
    return;
  }
  const std::string target = writeTarget(finalName_);
  if (isSpecialFile(target)) {
    // A device or FIFO cannot be replaced by a rename: it takes the text itself.
    fd_ = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail(FileStep::kCreate, errno);
    return;
  }
  targetName_ = target;
  std::string name;
  fd_ = createSibling(targetName_, name, signalSlot_);
  if (fd_ < 0) fail(FileStep::kCreate, errno);
  tempName_ = std::move(name);
  // The file was created for its owner only; give it the usual permissions.
  if (::fchmod(fd_, newFileMode()) != 0) {
    const int error = errno;
    discard();
    fail(FileStep::kCreate, error);
  }
}

AtomicFile::~AtomicFile() { discard(); }

int AtomicFile::takeDescriptor() {
  flush();
  if (sharesStandardStream_) std::fflush(nullptr);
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
  // What the program wrote to the same stream through stdio comes first.
  if (sharesStandardStream_) std::fflush(nullptr);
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
  targetName_ = writeTarget(finalName_);
  struct stat info;
  if (::lstat(targetName_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) fail(ENOTDIR);
  std::string name;
  int slot = -1;
  if (const int error = createSiblingFolder(targetName_, name, slot)) fail(error);
  tempName_ = std::move(name);
  slots_.push_back(slot);
}

AtomicFolder::~AtomicFolder() {
  if (!tempName_.empty()) {
    // What was made inside goes by name, which needs no descriptor: a process out of them
    // (ulimit -n) still leaves nothing. Anything else inside goes through removeTree.
    for (auto path = inside_.rbegin(); path != inside_.rend(); ++path)
      if (::unlink(path->c_str()) != 0) ::rmdir(path->c_str());
    if (::rmdir(tempName_.c_str()) != 0 && errno != ENOENT) removeTree(tempName_);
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

void AtomicFolder::track(const std::string& path) {
  slots_.push_back(registerForRemoval(path));
  inside_.push_back(path);
}

void AtomicFolder::fail(int error) const {
  throw InputError(defaultMessage(what_, finalName_, error));
}

int AtomicFolder::swapIn(std::string& backup) noexcept {
  backup.clear();
  struct stat info;
  if (::lstat(targetName_.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    backup = siblingName(targetName_);
    if (::rename(targetName_.c_str(), backup.c_str()) != 0) {
      backup.clear();
      return errno;
    }
  }
  if (::rename(tempName_.c_str(), targetName_.c_str()) != 0) {
    const int error = errno;
    if (!backup.empty()) ::rename(backup.c_str(), targetName_.c_str());
    backup.clear();
    return error;
  }
  return 0;
}

void AtomicFolder::swapBack(std::string& backup) noexcept {
  ::rename(targetName_.c_str(), tempName_.c_str());
  if (!backup.empty()) ::rename(backup.c_str(), targetName_.c_str());
  backup.clear();
}

void AtomicFolder::forgetSlots() noexcept {
  for (int& slot : slots_) unregisterForRemoval(slot);
  slots_.clear();
}

namespace {

/// Puts every earlier file of the set back under its name after a failure, where the first
/// `renamed` files are in place already; a backup that cannot be put back stays as it is, so
/// that no earlier file is ever removed.
void rollBack(const std::vector<std::string>& targets, const std::vector<Backup>& backups,
              std::size_t renamed) noexcept {
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const Backup& backup = backups[j];
    const char* target = targets[j].c_str();
    if (j < renamed && backup.name.empty()) {
      ::unlink(target);  // a new file where there was none
    } else if (j < renamed || backup.renamed) {
      if (!backup.name.empty()) ::rename(backup.name.c_str(), target);
    } else if (!backup.name.empty()) {
      ::unlink(backup.name.c_str());  // a link: the earlier file still has its own name
    }
  }
}

}  // namespace

void commitTogether(std::span<AtomicFile* const> files, std::span<AtomicFolder* const> folders) {
  for (AtomicFile* file : files) file->close();
  // Files written directly have nothing to rename; the others are renamed over their targets.
  std::vector<AtomicFile*> renaming;
  for (AtomicFile* file : files)
    if (!file->direct()) renaming.push_back(file);

  std::vector<std::string> parents;
  for (const AtomicFile* file : renaming) parents.push_back(folderOf(file->targetName_));
  for (const AtomicFolder* folder : folders) parents.push_back(folderOf(folder->targetName_));
  std::vector<std::string> folderBackups(folders.size());
  // Taken once the locks are held, and kept until the earlier folders are gone.
  std::optional<DeferredSignals> deferred;
  {
    const FolderLocks locks(parents, FolderLocks::kExclusive);
    deferred.emplace();
    std::size_t swapped = 0;
    const auto takeBackFolders = [&] {
      while (swapped > 0) {
        --swapped;
        folders[swapped]->swapBack(folderBackups[swapped]);
      }
    };
    for (; swapped < folders.size(); ++swapped) {
      if (const int error = folders[swapped]->swapIn(folderBackups[swapped])) {
        AtomicFolder& failed = *folders[swapped];
        takeBackFolders();
        failed.fail(error);
      }
    }

    std::vector<std::string> targets;
    for (const AtomicFile* file : renaming) targets.push_back(file->targetName_);
    std::vector<Backup> backups(renaming.size());
    const auto failAt = [&](std::size_t i, std::size_t renamed, int error) {
      rollBack(targets, backups, renamed);
      takeBackFolders();
      renaming[i]->fail(FileStep::kRename, error);
    };
    for (std::size_t i = 0; i < renaming.size(); ++i) {
      if (const int error = backUp(targets[i], backups[i])) {
        failAt(i, 0, error);
      }
    }
    for (std::size_t i = 0; i < renaming.size(); ++i) {
      AtomicFile& file = *renaming[i];
      if (::rename(file.tempName_.c_str(), targets[i].c_str()) != 0) failAt(i, i, errno);
      unregisterForRemoval(file.signalSlot_);
      file.tempName_.clear();
    }
    for (const Backup& backup : backups)
      if (!backup.name.empty()) ::unlink(backup.name.c_str());
    for (AtomicFolder* folder : folders) {
      folder->tempName_.clear();
      folder->inside_.clear();
      folder->forgetSlots();
    }
  }
  // The earlier folders, renamed aside, go once the locks have given back their descriptors,
  // one descriptor at a time.
  for (const std::string& backup : folderBackups)
    if (!backup.empty()) removeTree(backup);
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

int probeCreate(const std::string& target, bool folder) noexcept {
  std::string name;
  int slot = -1;
  if (folder) {
    if (const int error = createSiblingFolder(target, name, slot)) return error;
    ::rmdir(name.c_str());
  } else {
    const int fd = createSibling(target, name, slot);
    if (fd < 0) return errno;
    ::close(fd);
    ::unlink(name.c_str());
  }
  unregisterForRemoval(slot);
  return 0;
}

}  // namespace talvo
