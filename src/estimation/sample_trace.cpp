#include "estimation/sample_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "formats/number_format.hpp"
#include "platform/io_retry.hpp"

namespace talvo {
namespace {

constexpr std::size_t kValueBytes = sizeof(double);
// Bytes written and taken back at creation, to prove that the folder takes data.
constexpr std::size_t kProbeBytes = 4096;
// States read together by readChains, so that each chain receives whole cache lines.
constexpr std::size_t kStatesPerRead = 8;
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;
// The powers of ten that doubles hold exactly.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kExactPowers = 22;

std::string temporaryFolder() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? value : "/tmp";
}

std::string reason(int error) { return std::strerror(error); }

[[noreturn]] void throwCreateError(const std::string& folder, int error) {
  throw InputError("Error: cannot create the sample trace in '" + folder + "': " + reason(error) +
                   "\n");
}

/// A file without a name in `folder`, readable and writable by its owner only: O_TMPFILE, or
/// where the file system refuses it a fresh exclusive file removed at once. -1 and errno on
/// failure.
int createNamelessFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = folder + "/talvo-trace-XXXXXX";
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

/// Reads the text formatGeneral6 writes. Nearly every such number is m x 10^k with m < 2^53 and
/// |k| <= 22, which one correctly rounded multiplication or division of two exact doubles gives;
/// the rest goes to from_chars, which rounds correctly too.
double parseRendering(const char* begin, const char* end) noexcept {
  const char* p = begin;
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0, exponent = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) mantissa = mantissa * 10 + (*p - '0');
  if (p < end && *p == '.') {
    for (++p; p < end && *p >= '0' && *p <= '9'; ++p, ++digits, --exponent)
      mantissa = mantissa * 10 + (*p - '0');
  }
  if (p < end && *p == 'e' && digits > 0) {
    ++p;
    const bool negativeExponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    int e = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) e = e * 10 + (*p - '0');
    exponent += negativeExponent ? -e : e;
  }
  if (p == end && digits > 0 && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(mantissa);
    const double value = exponent >= 0 ? m * kPowersOfTen[exponent] : m / kPowersOfTen[-exponent];
    return negative ? -value : value;
  }
  double value = 0.0;
  std::from_chars(begin, end, value);
  return value;
}

}  // namespace

double roundedToSixDigits(double value) noexcept {
  // The six digits m of |value| = r x 10^q, r near m in [100000, 999999], found with one
  // correctly rounded scaling (error below 2^-53 r, far less than the margin), and the result as
  // one correctly rounded product or quotient of exact doubles: what reading "m e q" gives.
  // Values near a tie or a change of exponent, and those outside exact powers, take the text.
  constexpr double kMargin = 1e-6;
  const double magnitude = std::fabs(value);
  const auto biased = static_cast<int>(std::bit_cast<std::uint64_t>(magnitude) >> 52);
  if (biased > 0 && biased < 0x7ff) {
    // The decimal exponent of a normal number is floor(e x log10 2) for its binary exponent e,
    // or one more: the first q that leaves r below a million is the one, which leaves it at
    // least 100000 (a correctly rounded scaling keeps the order of exact powers of ten).
    const int guess = ((biased - 1023) * 78913 >> 18) - 5;
    for (int q = guess; q <= guess + 1; ++q) {
      if (q < -kExactPowers || q > kExactPowers) break;
      const double r = q <= 0 ? magnitude * kPowersOfTen[-q] : magnitude / kPowersOfTen[q];
      if (r >= 999999.5 - kMargin) continue;
      // Below 100000 the guess was one too high: the text decides.
      if (r < 100000.0) break;
      // r is positive and below 2^63: truncation is floor.
      const double fraction = r - static_cast<double>(static_cast<std::int64_t>(r));
      if (std::fabs(fraction - 0.5) <= kMargin) break;
      const double m = static_cast<double>(static_cast<std::int64_t>(r + 0.5));
      const double rounded = q >= 0 ? m * kPowersOfTen[q] : m / kPowersOfTen[-q];
      return value < 0 ? -rounded : rounded;
    }
  }
  char text[kGeneral6MaxChars];
  return parseRendering(text, formatGeneral6(text, value));
}

/// The open file, the shape of what it holds and the writer thread with its hand-over slot.
struct SampleTrace::File {
  int fd = -1;
  std::string folder;
  std::size_t transcripts = 0;  // values per state, set by the first state
  std::size_t states = 0;       // states appended
  bool finished = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> handed;  // the state being written; the writer rounds it in place
  bool pending = false;        // `handed` holds a state not yet written
  bool stopping = false;
  int error = 0;  // errno value of the first failed write
  std::thread writer;

  ~File() {
    stop();
    if (fd >= 0) ::close(fd);
  }

  void stop() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (writer.joinable()) writer.join();
  }

  [[noreturn]] void throwWriteError() const {
    throw InputError("Error: cannot write the sample trace in '" + folder + "': " + reason(error) +
                     "\n");
  }

  [[noreturn]] void throwReadError(int readError) const {
    throw InputError("Error: the sample trace in '" + folder +
                     "' cannot be read: " + reason(readError) + ".\n");
  }

  /// The writer thread: rounds and writes each handed state at its place, until stopped with
  /// nothing pending. After a failure it writes nothing more.
  void writeStates() {
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t index = 0;; ++index) {
      changed.wait(lock, [&] { return pending || stopping; });
      if (!pending) return;
      const bool failedBefore = error != 0;
      lock.unlock();
      int result = 0;
      if (!failedBefore) {
        for (double& value : handed) value = roundedToSixDigits(value);
        const auto offset = static_cast<off_t>(index * handed.size() * kValueBytes);
        result = pwriteFully(fd, handed.data(), handed.size() * kValueBytes, offset);
      }
      lock.lock();
      if (result != 0) error = result;
      pending = false;
      changed.notify_all();
    }
  }

  /// Waits until the writer holds no state; throws the first write error.
  void waitForWriter(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !pending; });
    if (error != 0) throwWriteError();
  }

  void requireFinished() const {
    if (!finished) throw std::logic_error("sample trace read before finish()");
  }
};

SampleTrace::SampleTrace(std::unique_ptr<File> file) : file_(std::move(file)) {}
SampleTrace::SampleTrace(SampleTrace&&) noexcept = default;
SampleTrace::~SampleTrace() = default;

SampleTrace SampleTrace::create() {
  auto file = std::make_unique<File>();
  file->folder = temporaryFolder();
  file->fd = createNamelessFile(file->folder);
  if (file->fd < 0) throwCreateError(file->folder, errno);
  const std::vector<char> zeros(kProbeBytes, 0);
  if (const int error = pwriteFully(file->fd, zeros.data(), zeros.size(), 0); error != 0) {
    throwCreateError(file->folder, error);
  }
  if (::ftruncate(file->fd, 0) != 0) throwCreateError(file->folder, errno);
  File* const raw = file.get();
  file->writer = std::thread([raw] { raw->writeStates(); });
  return SampleTrace(std::move(file));
}

void SampleTrace::appendState(std::span<const double> mu) {
  File& file = *file_;
  if (file.finished) throw std::logic_error("sample trace appended to after finish()");
  if (file.states == 0) {
    file.transcripts = mu.size();
  } else if (mu.size() != file.transcripts) {
    throw std::invalid_argument("sample trace state of a different size");
  }
  std::unique_lock<std::mutex> lock(file.mutex);
  file.waitForWriter(lock);
  ++file.states;
  if (mu.empty()) return;
  file.handed.assign(mu.begin(), mu.end());
  file.pending = true;
  lock.unlock();
  file.changed.notify_all();
}

void SampleTrace::finish() {
  File& file = *file_;
  if (file.finished) return;
  {
    std::unique_lock<std::mutex> lock(file.mutex);
    file.waitForWriter(lock);
  }
  file.stop();
  file.finished = true;
  file.handed = {};
}

std::size_t SampleTrace::stateCount() const { return file_->states; }
std::size_t SampleTrace::transcriptCount() const { return file_->transcripts; }

void SampleTrace::readState(std::size_t state, std::size_t first, std::span<double> values) const {
  const File& file = *file_;
  file.requireFinished();
  if (state >= file.states || first > file.transcripts ||
      values.size() > file.transcripts - first) {
    throw std::out_of_range("sample trace read outside its states");
  }
  const auto offset = static_cast<off_t>((state * file.transcripts + first) * kValueBytes);
  const int error = preadFully(file.fd, values.data(), values.size() * kValueBytes, offset);
  if (error != 0) file.throwReadError(error);
}

void SampleTrace::readChains(std::size_t first, std::size_t count, std::span<double> chains) const {
  const std::size_t states = file_->states;
  if (chains.size() != count * states) {
    throw std::invalid_argument("sample trace chains of the wrong size");
  }
  std::vector<double> staged(std::min(states, kStatesPerRead) * count);
  for (std::size_t first_state = 0; first_state < states; first_state += kStatesPerRead) {
    const std::size_t together = std::min(kStatesPerRead, states - first_state);
    for (std::size_t k = 0; k < together; ++k) {
      readState(first_state + k, first, std::span<double>(staged.data() + k * count, count));
    }
    for (std::size_t i = 0; i < count; ++i) {
      double* chain = chains.data() + i * states + first_state;
      for (std::size_t k = 0; k < together; ++k) chain[k] = staged[k * count + i];
    }
  }
}

int SampleTrace::copyStatesTo(int fd) const {
  const File& file = *file_;
  file.requireFinished();
  const std::size_t total = file.states * file.transcripts * kValueBytes;
  std::vector<char> buffer(std::min(total, kCopyBytes));
  for (std::size_t done = 0; done < total;) {
    const std::size_t size = std::min(buffer.size(), total - done);
    const int readError = preadFully(file.fd, buffer.data(), size, static_cast<off_t>(done));
    if (readError != 0) file.throwReadError(readError);
    if (const int writeError = writeFully(fd, buffer.data(), size); writeError != 0) {
      return writeError;
    }
    done += size;
  }
  return 0;
}

}  // namespace talvo
