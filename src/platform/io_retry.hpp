#pragma once

#include <sys/types.h>

#include <cstddef>

namespace talvo {

// System calls that a signal may interrupt or cut short, retried until they are done. Each
// returns 0 on success or the errno value of the failure; none throws, so they may be called
// from any thread and inside parallel regions.

/// Writes all `size` bytes. A write that makes no progress counts as ENOSPC.
int writeFully(int fd, const void* data, std::size_t size) noexcept;

/// Writes all `size` bytes at `offset`. A write that makes no progress counts as ENOSPC.
int pwriteFully(int fd, const void* data, std::size_t size, off_t offset) noexcept;

/// Reads up to `size` bytes into `data`, retrying on EINTR; stores the count (0 at the end of
/// the file) in `got`.
int readSome(int fd, void* data, std::size_t size, std::size_t& got) noexcept;

/// Reads exactly `size` bytes at `offset`. The end of the file before that counts as EIO.
int preadFully(int fd, void* data, std::size_t size, off_t offset) noexcept;

}  // namespace talvo
