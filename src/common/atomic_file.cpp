#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/error.hpp"

namespace talvo {
namespace {

/// The temporary names a signal handler removes. A slot's path is written only while its state
/// is kClaimed and read by the handler only while it is kSet, so the handler never sees a
/// partial path. Lock-free atomics are async-signal-safe.
struct RemovalSlot {
  static constexpr int kFree = 0, kClaimed = 1, kSet = 2;
  std::atomic<int> state{kFree};
  char path[4096];
};
RemovalSlot removalSlots[8];

/// Registers `path` for removeTemporaryFilesFromSignalHandler(); the slot number, or -1 when
/// every slot is taken or the path is too long (the file is then only removed as usual).
int registerForRemoval(const std::string& path) {
  if (path.size() >= sizeof RemovalSlot::path) return -1;
  for (int i = 0; i < static_cast<int>(std::size(removalSlots)); ++i) {
    int expected = RemovalSlot::kFree;
    if (!removalSlots[i].state.compare_exchange_strong(expected, RemovalSlot::kClaimed)) continue;
    std::memcpy(removalSlots[i].path, path.c_str(), path.size() + 1);
    removalSlots[i].state = RemovalSlot::kSet;
    return i;
  }
  return -1;
}

void unregisterForRemoval(int& slot) {
  if (slot >= 0) removalSlots[slot].state = RemovalSlot::kFree;
  slot = -1;
}

/// The permissions a newly created file gets under the process's umask.
mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

AtomicFile::AtomicFile(std::string finalName, std::string what)
    : finalName_(std::move(finalName)), what_(std::move(what)) {
  std::string pattern = finalName_ + ".tmp-XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) fail();
  tempName_ = std::move(pattern);
  signalSlot_ = registerForRemoval(tempName_);
  // mkstemp creates the file for its owner only; give it the usual permissions.
  if (::fchmod(fd_, newFileMode()) != 0) {
    const int error = errno;
    discard();
    errno = error;
    fail();
  }
  buffer_.reserve(kFlushBytes + 4096);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::close() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail();
}

void AtomicFile::commit() {
  close();
  if (std::rename(tempName_.c_str(), finalName_.c_str()) != 0) fail();
  // Unregistered only after the rename: a signal in between finds no file of that name.
  unregisterForRemoval(signalSlot_);
  tempName_.clear();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
  unregisterForRemoval(signalSlot_);
  tempName_.clear();
}

void AtomicFile::flush() {
  const char* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void AtomicFile::fail() const {
  const std::string reason = std::strerror(errno);
  throw InputError("Error: cannot write " + what_ + " '" + finalName_ + "': " + reason + ".\n");
}

void removeTemporaryFilesFromSignalHandler() noexcept {
  for (RemovalSlot& slot : removalSlots) {
    int expected = RemovalSlot::kSet;
    if (slot.state.compare_exchange_strong(expected, RemovalSlot::kClaimed)) ::unlink(slot.path);
  }
}

}  // namespace talvo
