#include "input/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "platform/io_retry.hpp"

namespace talvo {
namespace {

const char* const kOpenError = "Error reading hits file.\n";

/// A plain file read with read(2); the descriptor is closed with the object.
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t got = 0;
    if (const int error = readSome(fd_, buffer, size, got))
      throw InputError(std::string("Error reading hits file: ") + std::strerror(error) + ".\n");
    return got;
  }

 private:
  int fd_;
};

/// Gives out the bytes of a string first, then reads on from another source.
class PrefixedSource : public ByteSource {
 public:
  PrefixedSource(std::string head, std::unique_ptr<ByteSource> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (headPos_ == head_.size()) return rest_->read(buffer, size);
    const std::size_t n = std::min(size, head_.size() - headPos_);
    std::memcpy(buffer, head_.data() + headPos_, n);
    headPos_ += n;
    return n;
  }

 private:
  std::string head_;
  std::size_t headPos_ = 0;
  std::unique_ptr<ByteSource> rest_;
};

}  // namespace

std::unique_ptr<ByteSource> openFileSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(kOpenError);
  // open(2) succeeds on a directory; only the first read would fail, so refuse it here.
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw InputError(kOpenError);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<FileSource>(fd);
}

std::unique_ptr<ByteSource> prefixedSource(std::string head, std::unique_ptr<ByteSource> rest) {
  return std::make_unique<PrefixedSource>(std::move(head), std::move(rest));
}

}  // namespace talvo
