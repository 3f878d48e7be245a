#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace talvo {

class AtomicFile;

// The samples file keeps the sampler's kept states after a run (`talvo --samples FILE`). Layout,
// all numbers little-endian:
//   bytes  0..7   magic "TALVOSMP"
//   bytes  8..11  format version (uint32, 1)
//   bytes 12..15  zero
//   bytes 16..23  transcript count nT (uint64): the rows of the .talvo table
//   bytes 24..31  state count (uint64, kKeptStates of run_constants.hpp: 1024)
//   bytes 32..39  checksum of the transcript ids in table order (uint64, transcriptIdChecksum)
//   then the states, one after another, each nT doubles in the order of the .talvo rows.
// So a file takes 40 + 8 x nT x states bytes: 8 KiB per transcript for 1024 states.

inline constexpr std::uint32_t kSamplesFormatVersion = 1;
inline constexpr std::size_t kSamplesHeaderBytes = 40;

struct SamplesHeader {
  std::uint64_t transcripts = 0;
  std::uint64_t states = 0;
  std::uint64_t idChecksum = 0;
};

/// 64-bit FNV-1a over every id in order, each preceded by its length as a little-endian uint64,
/// so that no two lists of ids give the same bytes.
std::uint64_t transcriptIdChecksum(const std::vector<std::string>& ids);

/// The 40 header bytes of `header`.
std::string encodeSamplesHeader(const SamplesHeader& header);

/// Writes the states, state after state, to the descriptor at its current offset; returns 0 or
/// the errno value of a failed write.
using StateCopier = std::function<int(int fd)>;

/// Writes the header and then the states from `copyStates` into `file`, which is closed then
/// (its commit is the caller's). Throws the file's InputError when a write fails.
void writeSamples(AtomicFile& file, const SamplesHeader& header, const StateCopier& copyStates);

/// Writes states from memory, each given by `state(s, out)` into nT values, as little-endian
/// doubles: a StateCopier for states that are not in a trace already.
using StateSource = std::function<void(std::size_t s, std::span<double> out)>;
int writeStates(int fd, const SamplesHeader& header, const StateSource& state);

/// A samples file opened for reading. Throws InputError (status 1), naming the file, when it
/// cannot be opened or read, is not a samples file, has another format version, or its size is
/// not the one its header gives.
class SamplesFileReader {
 public:
  explicit SamplesFileReader(std::string path);
  ~SamplesFileReader();
  SamplesFileReader(const SamplesFileReader&) = delete;
  SamplesFileReader& operator=(const SamplesFileReader&) = delete;

  const SamplesHeader& header() const { return header_; }
  const std::string& path() const { return path_; }

  /// Reads state `s` (< header().states) into `out`, which holds header().transcripts values.
  void readState(std::uint64_t s, std::span<double> out) const;
  /// Reads the values of transcripts `first` to `first + out.size()` of state `s`.
  void readStateValues(std::uint64_t s, std::uint64_t first, std::span<double> out) const;

 private:
  void readHeader();
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  int fd_ = -1;
  SamplesHeader header_;
};

/// Throws InputError, naming the samples file, the state and the transcript, unless every value
/// of `values` (transcripts `first` on of state `s`, whose ids `ids` holds from transcript 0) is
/// a finite positive mu, as the sampler writes them.
void checkStateValues(const SamplesFileReader& samples, std::uint64_t s, std::uint64_t first,
                      std::span<const double> values, const std::vector<std::string>& ids);

}  // namespace talvo
