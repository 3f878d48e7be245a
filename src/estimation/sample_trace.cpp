#include "estimation/sample_trace.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/error.hpp"
#include "common/number_format.hpp"

namespace talvo {
namespace {

// The path of the live trace, for a signal handler. Written only by the main thread; the flag is
// set after the path is complete and cleared before it changes, so the handler never sees a
// partial path. Lock-free atomics are async-signal-safe.
char activeTracePath[4096];
std::atomic<bool> activeTraceSet{false};

void registerActiveTrace(const std::string& path) {
  activeTraceSet = false;
  if (path.size() >= sizeof activeTracePath) return;  // too long to hand over; not expected
  std::memcpy(activeTracePath, path.c_str(), path.size() + 1);
  activeTraceSet = true;
}

void unregisterActiveTrace(const std::string& path) {
  if (activeTraceSet && path == activeTracePath) activeTraceSet = false;
}

std::string reason(int error) { return std::strerror(error); }

// The folder std::filesystem::temp_directory_path() looks at, found the way the library finds
// it; only needed to name it when the library rejects it.
std::string temporaryDirectoryCandidate() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return "/tmp";
}

}  // namespace

void removeActiveTraceFromSignalHandler() noexcept {
  if (activeTraceSet.exchange(false)) ::unlink(activeTracePath);
}

SampleTrace::SampleTrace(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), ownsFile_(true) {}

SampleTrace::SampleTrace(SampleTrace&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      ownsFile_(std::exchange(other.ownsFile_, false)),
      line_(std::move(other.line_)) {
  other.path_.clear();
}

SampleTrace::~SampleTrace() { remove(); }

SampleTrace SampleTrace::create() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    throw InputError("Error: cannot create the sample trace in '" + temporaryDirectoryCandidate() +
                     "': " + ec.message() + "\n");
  }
  // mkstemp creates the file with O_EXCL and mode 0600.
  std::string path = (dir / "talvo-trace-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    const int error = errno;
    throw InputError("Error: cannot create the sample trace in '" + dir.string() +
                     "': " + reason(error) + "\n");
  }
  registerActiveTrace(path);
  return SampleTrace(std::move(path), fd);
}

void SampleTrace::appendState(std::span<const double> mu) {
  const std::size_t capacity = mu.size() * (kGeneral6MaxChars + 1) + 1;
  if (line_.size() < capacity) line_.resize(capacity);
  char* const begin = line_.data();
  char* end = begin;
  for (const double value : mu) {
    end = formatGeneral6(end, value);
    *end++ = ' ';
  }
  *end++ = '\n';

  const char* next = begin;
  while (next < end) {
    const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail("write", written < 0 ? errno : EIO);
    next += written;
  }
}

void SampleTrace::close() {
  if (fd_ < 0) return;
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) fail("close", errno);
}

void SampleTrace::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!ownsFile_) return;
  ownsFile_ = false;
  unregisterActiveTrace(path_);
  ::unlink(path_.c_str());
}

void SampleTrace::fail(const char* what, int error) {
  const std::string message = std::string("Error: cannot ") + what + " the sample trace '" + path_ +
                              "': " + reason(error) + "\n";
  remove();
  throw InputError(message);
}

}  // namespace talvo
