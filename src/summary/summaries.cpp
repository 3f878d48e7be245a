#include "summary/summaries.hpp"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/error.hpp"
#include "estimation/partition.hpp"
#include "summary/autocorrelation.hpp"

namespace talvo {
namespace {

constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kShownTokenChars = 40;

/// Closes a file descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

[[noreturn]] void throwDamaged(const std::string& path, const std::string& reason) {
  throw InputError("Error: the sample trace '" + path + "' is damaged: " + reason + ".\n");
}

[[noreturn]] void throwCountMismatch(const std::string& path, std::size_t nT, std::size_t found) {
  throwDamaged(
      path, "expected 1024 x " + std::to_string(nT) + " numbers, found " + std::to_string(found));
}

bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/// Parses one number of the trace. The writer's numbers have at most six significant digits, so
/// nearly all are m x 10^k with m < 2^53 and |k| <= 22, which one correctly rounded multiplication
/// or division of two exact doubles gives (the value from_chars gives too); anything else goes to
/// from_chars. False when the token is not a number.
bool parseNumber(const char* begin, const char* end, double& value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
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
  if (p < end && (*p == 'e' || *p == 'E') && digits > 0) {
    ++p;
    const bool negativeExponent = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    int written = 0, e = 0;
    for (; p < end && *p >= '0' && *p <= '9' && written < 4; ++p, ++written)
      e = e * 10 + (*p - '0');
    if (written == 0) p = begin;  // not a plain exponent: leave it to from_chars
    exponent += negativeExponent ? -e : e;
  }
  if (p == end && digits > 0 && digits <= 15 && exponent >= -22 && exponent <= 22) {
    const double m = static_cast<double>(mantissa);
    value = exponent >= 0 ? m * kPowersOfTen[exponent] : m / kPowersOfTen[-exponent];
    if (negative) value = -value;
    return true;
  }
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && ptr == end;
}

/// Reads up to `size` bytes, retrying when a signal interrupts; -1 on a read error.
ssize_t readSome(int fd, char* out, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

/// Stores the numbers of the trace, sample-major in the file, item-major in memory. A few samples
/// of every transcript are gathered before they are copied out together, so that the scattered
/// writes fill whole cache lines instead of touching one line per number.
class TraceSink {
 public:
  static constexpr std::size_t kStagedSamples = 8;

  TraceSink(const std::string& path, std::size_t nT)
      : path_(path),
        nT_(nT),
        expected_(nT * kTraceSamples),
        samples_(expected_),
        staged_(nT * kStagedSamples) {}

  void take(const char* begin, const char* end) {
    if (found_++ >= expected_) return;  // only counted, for the message at the end
    double value;
    if (!parseNumber(begin, end, value)) {
      const std::size_t shown = std::min<std::size_t>(end - begin, kShownTokenChars);
      throwDamaged(path_, "number " + std::to_string(found_) + " ('" + std::string(begin, shown) +
                              "') is not a number");
    }
    staged_[next_++] = value;
    if (next_ == staged_.size()) copyOut();
  }

  std::vector<double> finish() {
    if (found_ != expected_) throwCountMismatch(path_, nT_, found_);
    return std::move(samples_);
  }

 private:
  /// Moves the staged samples s0 ... s0 + kStagedSamples - 1 of every transcript into place.
  void copyOut() {
    for (std::size_t t = 0; t < nT_; ++t) {
      double* out = samples_.data() + t * kTraceSamples + firstStaged_;
      for (std::size_t j = 0; j < kStagedSamples; ++j) out[j] = staged_[j * nT_ + t];
    }
    firstStaged_ += kStagedSamples;
    next_ = 0;
  }

  const std::string& path_;
  std::size_t nT_, expected_;
  std::vector<double> samples_;
  std::vector<double> staged_;  // kStagedSamples whole lines, in file order
  std::size_t found_ = 0, next_ = 0, firstStaged_ = 0;
};

/// Hands every white-space separated token of the file to `sink`, reading in large blocks; a token
/// cut by the end of a block is moved to the front and completed by the next read.
void scanTokens(int fd, const std::string& path, TraceSink& sink) {
  std::vector<char> block(kReadBlockBytes);
  std::size_t carried = 0;
  for (bool atEnd = false; !atEnd;) {
    const ssize_t n = readSome(fd, block.data() + carried, block.size() - carried);
    if (n < 0) {
      throw InputError("Error: the sample trace '" + path +
                       "' cannot be read: " + std::strerror(errno) + ".\n");
    }
    atEnd = n == 0;
    const char* p = block.data();
    const char* const end = p + carried + n;
    carried = 0;
    while (true) {
      while (p < end && isSpace(*p)) ++p;
      if (p == end) break;
      const char* tokenEnd = p;
      while (tokenEnd < end && !isSpace(*tokenEnd)) ++tokenEnd;
      if (tokenEnd == end && !atEnd) {
        carried = static_cast<std::size_t>(end - p);
        if (carried == block.size()) throwDamaged(path, "it holds a token of over 1 MiB");
        std::memmove(block.data(), p, carried);
        break;
      }
      sink.take(p, tokenEnd);
      p = tokenEnd;
    }
  }
}

/// Calls `work(i)` for every item i < n, in parallel: each item's result depends on that item
/// alone, so the values are the same for any number of threads.
template <typename Work>
void forEachItem(std::size_t n, const Work& work) {
  const auto items = static_cast<std::int32_t>(n);
#pragma omp parallel
  {
    const Block block = blockRange(items, omp_get_num_threads(), omp_get_thread_num());
    for (std::int32_t i = block.begin; i < block.end; ++i) work(static_cast<std::size_t>(i));
  }
}

/// The trace as its writer lays it out, read a few lines at a time with the lines of each group
/// parsed in parallel: line s must hold the nT numbers of sample s. Gives the values the token
/// reader gives; returns false, with `samples` undefined, as soon as the layout differs, and the
/// caller then reads the file token by token, which also tells what is wrong.
class LineGroupReader {
 public:
  static constexpr std::size_t kLines = 8;

  // The buffer starts at one block, so that its data() is never null: memmove and memchr must
  // not be given a null pointer, even for zero bytes.
  LineGroupReader(int fd, std::size_t nT)
      : fd_(fd), nT_(nT), staged_(nT * kLines), buffer_(kReadBlockBytes) {}

  bool read(std::vector<double>& samples) {
    samples.resize(nT_ * kTraceSamples);
    for (std::size_t first = 0; first < kTraceSamples; first += kLines) {
      if (!nextLines() || !parseLines()) return false;
      copyOut(samples, first);
    }
    return restIsBlank();
  }

 private:
  /// Makes the buffer hold the next kLines whole lines and notes where each ends.
  bool nextLines() {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    std::size_t scan = 0;
    for (std::size_t j = 0; j < kLines; ++j) {
      const char* lineEnd;
      while ((lineEnd = static_cast<const char*>(
                  std::memchr(buffer_.data() + scan, '\n', end_ - scan))) == nullptr) {
        scan = end_;
        if (!readMore()) return false;
      }
      lineEnds_[j] = static_cast<std::size_t>(lineEnd - buffer_.data());
      scan = lineEnds_[j] + 1;
    }
    pos_ = scan;
    return true;
  }

  bool readMore() {
    if (end_ + kReadBlockBytes > buffer_.size()) buffer_.resize(end_ + kReadBlockBytes);
    const ssize_t n = readSome(fd_, buffer_.data() + end_, kReadBlockBytes);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  bool parseLines() {
    int failures = 0;
#pragma omp parallel reduction(+ : failures)
    {
      const Block block = blockRange(kLines, omp_get_num_threads(), omp_get_thread_num());
      for (std::int32_t j = block.begin; j < block.end; ++j) failures += parseLine(j) ? 0 : 1;
    }
    return failures == 0;
  }

  /// Parses line j into its row of the staging area; false unless it holds exactly nT numbers.
  bool parseLine(std::size_t j) {
    const char* p = buffer_.data() + (j == 0 ? 0 : lineEnds_[j - 1] + 1);
    const char* const end = buffer_.data() + lineEnds_[j];
    double* out = staged_.data() + j * nT_;
    std::size_t count = 0;
    while (true) {
      while (p < end && isSpace(*p)) ++p;
      if (p == end) return count == nT_;
      const char* tokenEnd = p;
      while (tokenEnd < end && !isSpace(*tokenEnd)) ++tokenEnd;
      if (count == nT_ || !parseNumber(p, tokenEnd, out[count])) return false;
      ++count;
      p = tokenEnd;
    }
  }

  /// Moves the staged samples first ... first + kLines - 1 of every transcript into place.
  void copyOut(std::vector<double>& samples, std::size_t first) {
    const auto nT = static_cast<std::int32_t>(nT_);
#pragma omp parallel
    {
      const Block block = blockRange(nT, omp_get_num_threads(), omp_get_thread_num());
      for (std::int32_t t = block.begin; t < block.end; ++t) {
        double* out = samples.data() + static_cast<std::size_t>(t) * kTraceSamples + first;
        for (std::size_t j = 0; j < kLines; ++j) out[j] = staged_[j * nT_ + t];
      }
    }
  }

  bool restIsBlank() {
    do {
      for (std::size_t i = pos_; i < end_; ++i) {
        if (!isSpace(buffer_[i])) return false;
      }
      pos_ = end_ = 0;
    } while (readMore());
    return true;
  }

  int fd_;
  std::size_t nT_;
  std::vector<double> staged_;  // kLines lines, in file order
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::size_t lineEnds_[kLines] = {};
};

/// Sums the chains (and the EM values) of each member list into a fresh item-major buffer.
std::vector<double> amalgamate(const std::vector<double>& transcriptSamples,
                               const std::vector<double>& mu_em,
                               const std::vector<std::vector<std::int32_t>>& members,
                               std::vector<double>& emSums) {
  std::vector<double> sums(members.size() * kTraceSamples, 0.0);
  emSums.assign(members.size(), 0.0);
  for (std::size_t i = 0; i < members.size(); ++i) {
    double* chain = sums.data() + i * kTraceSamples;
    for (const std::int32_t t : members[i]) {
      if (t < 0 || static_cast<std::size_t>(t) >= mu_em.size()) {
        throw std::out_of_range("summarise: member number out of range");
      }
      emSums[i] += mu_em[t];
      const double* source = transcriptSamples.data() + static_cast<std::size_t>(t) * kTraceSamples;
      for (std::size_t s = 0; s < kTraceSamples; ++s) chain[s] += source[s];
    }
  }
  return sums;
}

/// Per item: log of the mean of its samples (summed in sample order), then the samples replaced
/// by their logs. Items are independent, so taking them one by one gives the same sums as taking
/// sample s of every item before sample s + 1.
std::vector<double> logMeansAndLogChains(std::vector<double>& samples) {
  std::vector<double> logMeans(samples.size() / kTraceSamples);
  forEachItem(logMeans.size(), [&](std::size_t i) {
    double* chain = samples.data() + i * kTraceSamples;
    double sum = 0.0;
    for (std::size_t s = 0; s < kTraceSamples; ++s) {
      sum += chain[s];
      chain[s] = std::log(chain[s]);
    }
    logMeans[i] = std::log(sum * 0.0009765625);
  });
  return logMeans;
}

/// Standard error of the mean of each log chain from its variance and autocorrelation time
/// (the chain is overwritten); 1024 where sokal fails. The buffer is released afterwards.
std::vector<double> standardErrors(std::vector<double>& logChains) {
  std::vector<double> mcse(logChains.size() / kTraceSamples);
  const int length = static_cast<int>(kTraceSamples);
  forEachItem(mcse.size(), [&](std::size_t i) {
    double variance = 0.0, tau = 0.0;
    int window = 0;
    const int code = sokal(&length, logChains.data() + i * kTraceSamples, &variance, &tau, &window);
    // tau * variance / 1024, written as the thinning interval over the number of iterations.
    mcse[i] = code == 0 ? std::sqrt(tau * variance * 8.0 * 0.0001220703125) : 1024.0;
  });
  std::vector<double>().swap(logChains);
  return mcse;
}

}  // namespace

std::vector<double> readTrace(const std::string& path, std::int32_t nT) {
  if (nT < 0) throw std::invalid_argument("readTrace: negative transcript count");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw InputError(
        "talvo: talvo.cpp:630: int main(int, char**): Assertion `ifs.good()' failed.\n");
  }
  FdCloser closer{fd};
  std::vector<double> samples;
  if (LineGroupReader(fd, static_cast<std::size_t>(nT)).read(samples)) return samples;
  samples = {};
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    throw InputError("Error: the sample trace '" + path +
                     "' cannot be read: " + std::strerror(errno) + ".\n");
  }
  TraceSink sink(path, static_cast<std::size_t>(nT));
  scanTokens(fd, path, sink);
  return sink.finish();
}

std::vector<std::vector<std::int32_t>> memberNumbers(
    const std::vector<std::vector<std::string>>& memberIds, const TranscriptIndex& index) {
  std::vector<std::vector<std::int32_t>> numbers(memberIds.size());
  for (std::size_t i = 0; i < memberIds.size(); ++i) {
    for (const std::string& id : memberIds[i]) {
      const std::int32_t t = index.find(id);
      if (t >= 0) numbers[i].push_back(t);
    }
  }
  return numbers;
}

Summaries summarise(std::vector<double> transcriptSamples, const std::vector<double>& mu_em,
                    const std::vector<std::vector<std::int32_t>>& groupMembers,
                    const std::vector<std::vector<std::int32_t>>& geneMembers) {
  if (transcriptSamples.size() != mu_em.size() * kTraceSamples) {
    throw std::invalid_argument("summarise: sample buffer does not match mu_em");
  }
  Summaries result;
  result.transcripts.emValue = mu_em;
  std::vector<double> groupSamples =
      amalgamate(transcriptSamples, mu_em, groupMembers, result.groups.emValue);
  std::vector<double> geneSamples =
      amalgamate(transcriptSamples, mu_em, geneMembers, result.genes.emValue);

  result.transcripts.logMuGibbs = logMeansAndLogChains(transcriptSamples);
  result.groups.logMuGibbs = logMeansAndLogChains(groupSamples);
  result.genes.logMuGibbs = logMeansAndLogChains(geneSamples);

  result.transcripts.mcse = standardErrors(transcriptSamples);
  result.groups.mcse = standardErrors(groupSamples);
  result.genes.mcse = standardErrors(geneSamples);
  return result;
}

}  // namespace talvo
