#include "convert/input_pipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo::convert {
namespace {

// The largest pipe buffer Linux grants a process without privileges by default.
constexpr int kPipeBytes = 1 << 20;

void widenPipe(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeBytes) fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

void widenInputPipe(const std::string& path) {
  if (path == "-") {
    widenPipe(STDIN_FILENO);
    return;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // A second read end of the same pipe: the buffer it sets is the pipe's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  widenPipe(fd);
  ::close(fd);
}

}  // namespace talvo::convert
