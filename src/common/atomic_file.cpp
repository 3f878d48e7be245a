#include "common/atomic_file.hpp"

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
#include "common/io_retry.hpp"
#include "common/signal_cleanup.hpp"

namespace talvo {
namespace {

constexpr std::size_t kRandomChars = 6;

/// The permissions a newly created file gets under the process's umask.
mode_t newFileMode() {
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
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const int error = errno;
    unregisterForRemoval(slot);
    errno = error;
    if (error != EEXIST) return -1;
  }
  return -1;
}

/// Links `finalName` under a fresh name beside it; that name, or "" when the file does not exist
/// or cannot be linked (a file system without hard links).
std::string linkBackup(const std::string& finalName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = siblingName(finalName);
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
  fd_ = createSibling(finalName_, name, signalSlot_);
  if (fd_ < 0) fail(FileStep::kCreate, errno);
  tempName_ = std::move(name);
  // The file was created for its owner only; give it the usual permissions.
  if (::fchmod(fd_, newFileMode()) != 0) {
    const int error = errno;
    discard();
    fail(FileStep::kCreate, error);
  }
  buffer_.reserve(kFlushBytes + 4096);
}

AtomicFile::~AtomicFile() { discard(); }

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
  fd_ = -1;
  if (::close(fd) != 0) fail(FileStep::kWrite, errno);
}

void AtomicFile::commit() {
  AtomicFile* const self[] = {this};
  commitTogether(self);
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

void commitTogether(std::span<AtomicFile* const> files) {
  for (AtomicFile* file : files) file->close();

  std::vector<std::string> folders;
  for (const AtomicFile* file : files) folders.push_back(folderOf(file->finalName_));
  std::sort(folders.begin(), folders.end());  // one order of locking, so no two sets deadlock
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::unique_ptr<FolderLock>> locks;
  for (const std::string& folder : folders)
    locks.push_back(std::make_unique<FolderLock>(folder, FolderLock::kExclusive));

  const DeferredSignals deferred;
  std::vector<std::string> backups;
  for (const AtomicFile* file : files) backups.push_back(linkBackup(file->finalName_));
  for (std::size_t i = 0; i < files.size(); ++i) {
    AtomicFile& file = *files[i];
    if (std::rename(file.tempName_.c_str(), file.finalName_.c_str()) == 0) {
      unregisterForRemoval(file.signalSlot_);
      file.tempName_.clear();
      continue;
    }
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
    file.fail(FileStep::kRename, error);
  }
  for (const std::string& backup : backups)
    if (!backup.empty()) ::unlink(backup.c_str());
}

void checkCanCreate(const std::string& finalName, const std::string& what) {
  const AtomicFile probe(finalName, what);
}

void checkCanCreate(const std::string& finalName, FailureMessage message) {
  const AtomicFile probe(finalName, message);
}

std::string folderOf(const std::string& fileName) {
  const std::string parent = std::filesystem::path(fileName).parent_path().string();
  return parent.empty() ? "." : parent;
}

FolderLock::FolderLock(const std::string& folder, Mode mode) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  const int operation = mode == kShared ? LOCK_SH : LOCK_EX;
  while (::flock(fd_, operation) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvo
