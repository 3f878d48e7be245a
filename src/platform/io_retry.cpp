/*
 * Loops around the read and write system calls that carry on after an interruption and, where a
 * whole range is asked for, after a short transfer. Both writers share one template, which keeps
 * the position and leaves the system call to a lambda, so that the plain and the positioned write
 * follow the same rules.
 */
#include "platform/io_retry.hpp"

#include <unistd.h>

#include <cerrno>

namespace talvo {

namespace {

// Calls write(next, left) until every byte is written, retrying on EINTR; 0 or the errno of
// the failure, ENOSPC for a write that makes no progress.
template <class Write>
int writeAll(const void* data, std::size_t size, Write write) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    // A short write moves on by what was taken: 4 of 10 bytes written leave 6, starting at byte 4.
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

int writeFully(int fd, const void* data, std::size_t size) noexcept {
  return writeAll(data, size,
                  [fd](const char* next, std::size_t left) { return ::write(fd, next, left); });
}

int pwriteFully(int fd, const void* data, std::size_t size, off_t offset) noexcept {
  const char* const start = static_cast<const char*>(data);
  return writeAll(data, size, [fd, start, offset](const char* next, std::size_t left) {
    // The distance from start is what has been written, so after 4 bytes at offset 100 the next
    // call writes at 104.
    return ::pwrite(fd, next, left, offset + (next - start));
  });
}

int readSome(int fd, void* data, std::size_t size, std::size_t& got) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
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
    // Without this return a file that ends early would loop forever, since size would stop
    // shrinking.
    if (n == 0) return EIO;
    next += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace talvo
