#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace talvo {

/// The value the trace keeps for `value`: the double nearest to its rendering in general
/// notation with six significant digits (formatGeneral6), that is what printing the value and
/// reading the text back gives. Infinities stay, and every NaN becomes the positive quiet NaN.
double roundedToSixDigits(double value) noexcept;

/// The sample trace: the kept Gibbs states in a temporary file that has no name from birth, so
/// nothing (signal, kill or crash) can leave it behind. Every value is stored rounded by
/// roundedToSixDigits, as a native 8-byte double, state after state, transcripts in
/// transcript-number order within a state. States are rounded and written by a thread of the
/// trace's own while the caller goes on; reading starts after finish(). A moved-from object may
/// only be destroyed.
class SampleTrace {
 public:
  /// Creates the file in TMPDIR, or /tmp when TMPDIR is unset or empty, and proves that the
  /// folder takes data. Throws InputError naming the folder and the system's reason when that
  /// fails.
  static SampleTrace create();

  SampleTrace(SampleTrace&&) noexcept;
  SampleTrace& operator=(SampleTrace&&) = delete;
  SampleTrace(const SampleTrace&) = delete;
  ~SampleTrace();

  /// Appends a copy of `mu` as the next state; every state has the first one's size. Meant for
  /// one thread at a time; uses no OpenMP. Throws InputError naming the folder and the
  /// system's reason when an earlier state could not be written.
  void appendState(std::span<const double> mu);
  /// Waits until every state is written. Throws InputError, as appendState does, when a write
  /// failed. Called once sampling is over; later calls do nothing.
  void finish();

  std::size_t stateCount() const;
  std::size_t transcriptCount() const;

  /// The stored values of transcripts [first, first + values.size()) in state `state`, with one
  /// pread. Only after finish(); throws InputError when the file cannot be read.
  void readState(std::size_t state, std::size_t first, std::span<double> values) const;
  /// The stored values of transcripts [first, first + count), item-major: value s of transcript
  /// first + i at chains[i * stateCount() + s]. One pread per state. Only after finish().
  void readChains(std::size_t first, std::size_t count, std::span<double> chains) const;
  /// Writes every stored state, as laid out in the file, to `fd` at its current offset. Only
  /// after finish(). Throws InputError when the trace cannot be read; returns 0, or the errno
  /// value of a failed write to `fd`.
  int copyStatesTo(int fd) const;

 private:
  struct File;
  explicit SampleTrace(std::unique_ptr<File> file);
  std::unique_ptr<File> file_;
};

}  // namespace talvo
