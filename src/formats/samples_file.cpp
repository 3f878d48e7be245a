/*
 * Writes a run's kept states behind a 40-byte header and reads them back by position. Writing
 * appends the encoded header first and then hands the descriptor to a callback that adds the
 * states. A reader checks the header and the file size in its constructor, so the read methods can
 * compute offsets from the header without checking it again. The values themselves are judged
 * separately, by a function that callers run on what they have read.
 */
#include "formats/samples_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/fnv1a.hpp"
#include "formats/number_format.hpp"
#include "platform/atomic_file.hpp"
#include "platform/io_retry.hpp"

namespace talvo {
namespace {

constexpr char kMagic[8] = {'T', 'A', 'L', 'V', 'O', 'S', 'M', 'P'};

// A byte swap undoes itself, so this one function serves both writing and reading.
std::uint64_t toLittleEndian(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
  return value;
}

void putWord(char* out, std::uint64_t value) {
  value = toLittleEndian(value);
  std::memcpy(out, &value, 8);
}

std::uint64_t getWord(const char* in) {
  std::uint64_t value;
  // Copied rather than read through a cast pointer, since a char buffer need not be aligned for a
  // 64-bit value.
  std::memcpy(&value, in, 8);
  return toLittleEndian(value);
}

/// Makes the doubles little-endian in place (nothing to do on little-endian machines).
void swapToLittleEndian(std::span<double> values) {
  if constexpr (std::endian::native == std::endian::big) {
    for (double& v : values)
      v = std::bit_cast<double>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
  }
}

}  // namespace

// The lengths keep the borders between ids: {"ab", "c"} hashes 2, ab, 1, c while {"a", "bc"}
// hashes 1, a, 2, bc, though the joined letters are the same.
std::uint64_t transcriptIdChecksum(const std::vector<std::string>& ids) {
  std::uint64_t h = kFnv1aOffset;
  for (const std::string& id : ids) {
    char length[8];
    putWord(length, id.size());
    h = fnv1a(length, sizeof length, h);
    h = fnv1a(id.data(), id.size(), h);
  }
  return h;
}

std::string encodeSamplesHeader(const SamplesHeader& header) {
  std::string bytes(kSamplesHeaderBytes, '\0');
  std::memcpy(bytes.data(), kMagic, 8);
  putWord(bytes.data() + 8, kSamplesFormatVersion);  // version, then four zero bytes
  putWord(bytes.data() + 16, header.transcripts);
  putWord(bytes.data() + 24, header.states);
  putWord(bytes.data() + 32, header.idChecksum);
  return bytes;
}

void writeSamples(AtomicFile& file, const SamplesHeader& header, const StateCopier& copyStates) {
  file.append(encodeSamplesHeader(header));
  const int fd = file.takeDescriptor();
  int error = copyStates(fd);
  // The close comes first in the condition so that it runs even after a failed copy; its errno
  // counts only when the copy gave no earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) file.fail(FileStep::kWrite, error);
}

int writeStates(int fd, const SamplesHeader& header, const StateSource& state) {
  // One buffer serves all states, so the source must set every value: what it leaves out still
  // holds the state before.
  std::vector<double> values(header.transcripts);
  for (std::size_t s = 0; s < header.states; ++s) {
    state(s, values);
    swapToLittleEndian(values);
    if (const int error = writeFully(fd, values.data(), values.size() * sizeof(double)))
      return error;
  }
  return 0;
}

SamplesFileReader::SamplesFileReader(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail(std::strerror(errno));
  // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
  try {
    readHeader();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

void SamplesFileReader::readHeader() {
  struct stat info;
  if (::fstat(fd_, &info) != 0) fail(std::strerror(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  char bytes[kSamplesHeaderBytes];
  if (size >= sizeof bytes) {
    if (const int error = preadFully(fd_, bytes, sizeof bytes, 0)) fail(std::strerror(error));
  }
  // The size test comes first: for a shorter file nothing was read into the buffer, and it must
  // not be compared.
  if (size < sizeof bytes || std::memcmp(bytes, kMagic, 8) != 0)
    throw InputError("Error: '" + path_ + "' is not a talvo samples file.\n");
  // This word spans the four zero bytes too, so a file with one of them set is refused as another
  // version.
  const std::uint64_t version = getWord(bytes + 8);
  if (version != kSamplesFormatVersion) {
    throw InputError("Error: the samples file '" + path_ + "' has format version " +
                     std::to_string(version) + "; this talvo reads version " +
                     std::to_string(kSamplesFormatVersion) + ".\n");
  }
  header_ = {getWord(bytes + 16), getWord(bytes + 24), getWord(bytes + 32)};
  // Cannot wrap, as shorter files were refused above. With 3 transcripts and 2 states an 88-byte
  // file leaves 48: 6 doubles, divisible by 3, giving 2 states. A zero count is handled apart to
  // avoid dividing by it, and then allows no payload.
  const std::uint64_t payload = size - kSamplesHeaderBytes;
  // Divides rather than multiplies, so that a damaged header cannot overflow the product.
  const bool fits = header_.transcripts == 0 || header_.states == 0
                        ? payload == 0
                        : payload % 8 == 0 && payload / 8 % header_.transcripts == 0 &&
                              payload / 8 / header_.transcripts == header_.states;
  if (!fits) {
    throw InputError("Error: the samples file '" + path_ + "' is damaged: its header gives " +
                     std::to_string(header_.transcripts) + " transcripts and " +
                     std::to_string(header_.states) + " states, its size is " +
                     std::to_string(size) + " bytes.\n");
  }
}

SamplesFileReader::~SamplesFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

void SamplesFileReader::readState(std::uint64_t s, std::span<double> out) const {
  readStateValues(s, 0, out);
}

void SamplesFileReader::readStateValues(std::uint64_t s, std::uint64_t first,
                                        std::span<double> out) const {
  // With 3 transcripts, state 1 from transcript 2 starts at 40 + (1 x 3 + 2) x 8 = 80. The caller
  // keeps the state and the range within the header's counts.
  const off_t offset =
      static_cast<off_t>(kSamplesHeaderBytes + (s * header_.transcripts + first) * sizeof(double));
  if (const int error = preadFully(fd_, out.data(), out.size() * sizeof(double), offset))
    fail(std::strerror(error));
  swapToLittleEndian(out);
}

void checkStateValues(const SamplesFileReader& samples, std::uint64_t s, std::uint64_t first,
                      std::span<const double> values, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Zero, negative values, infinities and NaN all fall through to the error.
    if (std::isfinite(values[i]) && values[i] > 0) continue;
    const std::uint64_t t = first + i;
    throw InputError("Error: the samples file '" + samples.path() + "' is damaged: state " +
                     std::to_string(s + 1) + " gives transcript '" +
                     (t < ids.size() ? ids[t] : std::to_string(t + 1)) + "' the value " +
                     formatGeneral6(values[i]) + ", where talvo keeps a finite positive mu.\n");
  }
}

void SamplesFileReader::fail(const std::string& what) const {
  throw InputError("Error: cannot read the samples file '" + path_ + "': " + what + ".\n");
}

}  // namespace talvo
