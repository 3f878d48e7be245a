#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.hpp"
#include "input/hits_header.hpp"
#include "input/transcript_index.hpp"

namespace talvo {

/// Receives each read's distinct transcript numbers in ascending order, once per read record.
using ReadConsumer = std::function<void(std::span<const std::int32_t>)>;

/// The hits file open for reading: a byte source read in large blocks into one buffer, from
/// which lines and words are cut without copying. Closed when the object goes.
class HitsFile {
 public:
  static constexpr std::size_t kDefaultBlockSize = std::size_t{4} << 20;

  /// Reads `source` in blocks of `blockSize` bytes (at least 1).
  explicit HitsFile(std::unique_ptr<ByteSource> source, std::size_t blockSize = kDefaultBlockSize);

  /// The next line, without its line feed, into `line` (no length limit). False at the end of
  /// the data; a last line without a line feed is still a line.
  bool readLine(std::string& line);

  /// The next word (a run of bytes other than blank, \t, \n, \v, \f, \r) into `word`, which
  /// stays valid until the next call, and, unless it is a read word, its hashBytes into `hash`.
  /// Reads on across block boundaries. False when only white space is left.
  bool nextWord(std::string_view& word, std::uint64_t& hash);

  /// The same, but only when the word lies whole in the bytes already read, so that the words
  /// taken this way stay valid together until the next call of nextWord or readLine. False when
  /// the buffer holds no further complete word; nextWord then goes on.
  bool nextWordInBuffer(std::string_view& word, std::uint64_t& hash);

  /// The bytes read but not yet taken, taken now; the view stays valid until the next call of
  /// readLine, nextWord or nextWordInBuffer.
  std::string_view takeBuffered();

  /// Reads the next bytes of the source into `into`, which has room for blockSize() of them, in
  /// the same requests as the word reader makes; 0 at the end of the data.
  std::size_t readBlock(char* into);

  std::size_t blockSize() const { return blockSize_; }

  /// Whether the header announced an end line (an "@EndRecord" line); set by readHitsHeader.
  bool endAnnounced() const { return endAnnounced_; }
  void announceEnd() { endAnnounced_ = true; }

 private:
  /// Moves the unread bytes to the front of the buffer and appends the next block.
  /// False, with nothing changed, at the end of the data.
  bool refill();
  /// The white-space mask of the 64 bytes at `block` (a multiple of 64), the end of the data
  /// counting as white space.
  std::uint64_t maskAt(std::size_t block) {
    if (block != maskBlock_) computeMask(block);
    return mask_;
  }
  void computeMask(std::size_t block);
  /// The first byte at or after `from` that is not white space; end_ or more when the rest of
  /// the buffer is white space.
  std::size_t skipWhiteSpace(std::size_t from);
  /// The first white-space byte at or after `from`, or end_ when the word runs to the end of
  /// the bytes read.
  std::size_t findWhiteSpace(std::size_t from);
  /// The word [start, stop) of the buffer, and its hash unless it is a read word.
  std::string_view wordAt(std::size_t start, std::size_t stop, std::uint64_t& hash) const;

  static constexpr std::size_t kNoBlock = ~std::size_t{0};

  std::unique_ptr<ByteSource> source_;
  std::size_t blockSize_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;  // first unread byte
  std::size_t end_ = 0;  // end of the bytes read so far
  bool exhausted_ = false;
  std::size_t maskBlock_ = kNoBlock;  // the block whose mask is cached in mask_
  std::uint64_t mask_ = 0;
  bool endAnnounced_ = false;
};

/// Opens the hits file, decompressing it as it is read when it is gzip-compressed. Throws
/// InputError("Error reading hits file.\n") when it cannot be read.
std::unique_ptr<HitsFile> openHitsFile(const std::string& path,
                                       std::size_t blockSize = HitsFile::kDefaultBlockSize);

/// Reads the header lines into `header` and returns the first read line (it starts with '>').
/// A transcript listed more than once on a "@GeneIsoforms" or "@IdenticalTranscripts" line is
/// kept once, in its first place. Throws InputError("Error. Malformed hits file.\n") on a line
/// the format does not allow: an unknown keyword, a blank line, an end line in place of the first
/// record, a "@TranscriptMetaData" line of
/// fewer than four words or with a length outside the 32-bit range, a "@GeneIsoforms" line of
/// fewer than two words, a first read line with white space before its '>', or a file that ends
/// before its first record. A length word in exponent notation (isExponentNotation), which the
/// rule of leading digits would misread, throws an InputError that names its line.
std::string readHitsHeader(HitsFile& file, HitsHeader& header);

/// Reads every hit record after `firstReadLine`, numbers the transcripts in `index` in order of
/// first sight and hands each read's sorted, distinct transcript numbers to `consumer`. When the
/// header announced an end line, the records end at it and it must be there with their number,
/// and be the last: a file without it throws InputError("Error reading hits file: it ends
/// before the end line that its header announces; ...") once its records are handed over, one
/// whose end line gives another number says so, and words after it are malformed.
void readHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                    const ReadConsumer& consumer);

/// A stretch of the records as readHitRecordsOnThreads hands them over: the distinct transcript
/// sets of its records, each once and numbered 0, 1, ... in order of first sight in the stretch,
/// and each record as the number of its set.
struct RecordStretch {
  std::span<const std::int32_t> records;        // each record's set, in the order of the file
  std::span<const std::int32_t> starts;         // set s: numbers[starts[s], starts[s + 1])
  std::span<const std::int32_t> numbers;        // each set's transcript numbers, ascending
  std::span<const std::int32_t> transcriptsAt;  // nT once the first record of set s is read

  std::size_t sets() const { return transcriptsAt.size(); }
  std::span<const std::int32_t> set(std::int32_t s) const {
    const auto at = static_cast<std::size_t>(s);
    return numbers.subspan(static_cast<std::size_t>(starts[at]),
                           static_cast<std::size_t>(starts[at + 1] - starts[at]));
  }
};

/// Receives the records a stretch at a time, in the order of the file.
using StretchConsumer = std::function<void(const RecordStretch&)>;

/// readHitRecords with the records parsed on up to `threads` - 1 threads besides this one, a
/// stretch of about a block each, and numbered here in the order of the file: the transcript
/// numbers, the records, their sets and nT at each of them are those readHitRecords gives, and
/// so are the errors, thrown once the records before them are handed over. One more thread reads
/// the source ahead. With fewer than 2 threads, or when no thread can be started, the records
/// are read here, a record a stretch.
void readHitRecordsOnThreads(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                             unsigned threads, const StretchConsumer& consumer);

/// The length read from a "@TranscriptMetaData" length word: an optional sign and the leading
/// decimal digits ("1500bp" reads 1500), 0 when the word does not begin with them. Throws
/// InputError("Error. Malformed hits file.\n") when the value does not fit in 32 bits.
std::int32_t parseLength(std::string_view word);

/// True for a number in exponent notation, as a script may write a length: an optional sign,
/// digits, optionally '.' and more digits, then 'e' or 'E', an optional sign and digits
/// ("1e3", "1.2e+03"), and nothing after them.
bool isExponentNotation(std::string_view word);

/// The catalogue length of transcript number t, or 0 when the catalogue has no entry for its id.
std::int32_t transcriptLength(const TranscriptCatalogue& catalogue, const TranscriptIndex& index,
                              std::int32_t t);

}  // namespace talvo
