#include "convert/hits_output.hpp"

#include <htslib/bgzf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.hpp"

namespace talvo::convert {
namespace {

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

mode_t defaultFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

HitsOutput::HitsOutput(const std::string& path, hts_tpool* pool) : path_(path) {
  buffer_.reserve(kFlushSize + 4096);
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  std::string name = path + ".tmp-XXXXXX";
  fd_ = mkstemp(name.data());
  if (fd_ < 0) writeError("cannot create");
  temporaryPath_ = name;
  fchmod(fd_, defaultFileMode());  // mkstemp makes the file private to its owner
  if (!endsWith(path, ".gz")) return;
  compressed_ = bgzf_dopen(fd_, "w");
  if (compressed_ == nullptr) {
    close(fd_);
    std::remove(temporaryPath_.c_str());
    writeError("cannot create");
  }
  fd_ = -1;                                                      // owned by the BGZF stream now
  if (pool != nullptr) bgzf_thread_pool(compressed_, pool, 64);  // a deep queue of blocks
}

HitsOutput::~HitsOutput() {
  if (committed_ || temporaryPath_.empty()) return;
  if (compressed_ != nullptr) bgzf_close(compressed_);
  if (fd_ >= 0) close(fd_);
  std::remove(temporaryPath_.c_str());
}

void HitsOutput::writeError(const char* what) const {
  throw InputError("talvo-hits: " + std::string(what) + " " +
                   (path_ == "-" ? "standard output" : path_) + ": " + std::strerror(errno) + "\n");
}

void HitsOutput::flush() {
  if (compressed_ != nullptr) {
    if (bgzf_write(compressed_, buffer_.data(), buffer_.size()) < 0) writeError("cannot write");
  } else {
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) writeError("cannot write");
      data += written;
      left -= static_cast<size_t>(written);
    }
  }
  buffer_.clear();
}

void HitsOutput::commit() {
  flush();
  if (temporaryPath_.empty()) {
    committed_ = true;
    return;
  }
  if (compressed_ != nullptr) {
    const int closed = bgzf_close(compressed_);
    compressed_ = nullptr;
    if (closed < 0) writeError("cannot write");
  } else {
    const int closed = close(fd_);
    fd_ = -1;
    if (closed < 0) writeError("cannot write");
  }
  if (std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) writeError("cannot create");
  committed_ = true;
}

}  // namespace talvo::convert
