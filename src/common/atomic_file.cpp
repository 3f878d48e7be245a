#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.hpp"

namespace talvo {
namespace {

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
  tempName_.clear();
}

void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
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

}  // namespace talvo
