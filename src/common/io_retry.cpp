/*
 * Wraps the POSIX read and write calls so that one interrupted by a signal is repeated. Each
 * function returns 0 or an errno value; readSome stops after one successful read, while the others
 * loop until the whole size is moved.
 */
#include "common/io_retry.hpp"

#include <unistd.h>

#include <cerrno>

namespace talvo {

int writeFully(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // A write that takes no bytes sets no errno, and trying again could loop forever.
    if (written == 0) return ENOSPC;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int pwriteFully(int fd, const void* data, std::size_t size, off_t offset) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, next, size, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    next += written;
    offset += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

int readSome(int fd, void* data, std::size_t size, std::size_t& got) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    // At end of file this succeeds with `got` 0; on an error `got` is left unchanged.
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int preadFully(int fd, void* data, std::size_t size, off_t offset) noexcept {
  char* next = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, next, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The file ended before `size` bytes were read, which counts as an error here.
    if (n == 0) return EIO;
    next += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace talvo
