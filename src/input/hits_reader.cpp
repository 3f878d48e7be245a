#include "input/hits_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/error.hpp"
#include "common/white_space.hpp"
#include "input/gzip_source.hpp"
#include "input/hash.hpp"
#include "input/record_words.hpp"

namespace talvo {

using namespace records;

namespace {

/// The words of `line`, as views into it.
void splitWords(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isWhiteSpace(line[i])) ++i;
    if (i == line.size()) return;
    const std::size_t start = i;
    while (i < line.size() && !isWhiteSpace(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
}

/// The words as strings, each once, in the place of its first mention: a transcript listed twice
/// in a gene or a group is one member of it.
std::vector<std::string> distinctStrings(std::span<const std::string_view> words) {
  std::vector<std::string> distinct;
  distinct.reserve(words.size());
  if (words.size() <= 16) {
    for (const std::string_view word : words)
      if (std::find(distinct.begin(), distinct.end(), word) == distinct.end())
        distinct.emplace_back(word);
    return distinct;
  }
  // A line may list any number of ids: a set keeps the time linear.
  std::unordered_set<std::string_view> seen;
  seen.reserve(words.size());
  for (const std::string_view word : words)
    if (seen.insert(word).second) distinct.emplace_back(word);
  return distinct;
}

void addTranscript(std::span<const std::string_view> words, std::int64_t lineNumber,
                   TranscriptCatalogue& catalogue) {
  if (words.size() < 4) throw malformed();
  if (isExponentNotation(words[2])) {
    throw InputError("Error: line " + std::to_string(lineNumber) + " of the hits file gives '" +
                     std::string(words[1]) + "' the length '" + std::string(words[2]) +
                     "' in exponent notation; write lengths as whole numbers of bases.\n");
  }
  const std::int32_t length = parseLength(words[2]);
  catalogue.try_emplace(std::string(words[1]), length);
}

void addGene(std::span<const std::string_view> words, GeneIsoformMap& genes) {
  if (words.size() < 2) throw malformed();
  auto [entry, added] = genes.try_emplace(std::string(words[1]));
  if (added) entry->second = distinctStrings(words.subspan(2));
}

}  // namespace

HitsFile::HitsFile(std::unique_ptr<ByteSource> source, std::size_t blockSize)
    : source_(std::move(source)), blockSize_(std::max<std::size_t>(blockSize, 1)) {
  buffer_.resize(blockSize_ + kPadding);
}

bool HitsFile::refill() {
  if (exhausted_) return false;
  maskBlock_ = kNoBlock;
  const std::size_t kept = end_ - pos_;
  if (kept > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  pos_ = 0;
  end_ = kept;
  // A word longer than a block is kept whole: the buffer grows to hold it and one more block.
  if (buffer_.size() < end_ + blockSize_ + kPadding) buffer_.resize(end_ + blockSize_ + kPadding);
  const std::size_t got = source_->read(buffer_.data() + end_, blockSize_);
  if (got == 0) {
    exhausted_ = true;
    return false;
  }
  end_ += got;
  return true;
}

bool HitsFile::readLine(std::string& line) {
  line.clear();
  if (pos_ == end_ && !refill()) return false;
  while (true) {
    const char* start = buffer_.data() + pos_;
    const std::size_t available = end_ - pos_;
    const void* feed = std::memchr(start, '\n', available);
    if (feed != nullptr) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
      line.append(start, length);
      pos_ += length + 1;
      return true;
    }
    line.append(start, available);
    pos_ = end_;
    if (!refill()) return true;
  }
}

std::string_view HitsFile::takeBuffered() {
  const std::string_view rest(buffer_.data() + pos_, end_ - pos_);
  pos_ = end_;
  return rest;
}

std::size_t HitsFile::readBlock(char* into) {
  if (exhausted_) return 0;
  const std::size_t got = source_->read(into, blockSize_);
  if (got == 0) exhausted_ = true;
  return got;
}

void HitsFile::computeMask(std::size_t block) {
  maskBlock_ = block;
  mask_ = whiteSpaceMask(buffer_.data() + block);
  // The end of the data counts as white space; a word ending there may go on, and the caller
  // tells the two apart.
  if (end_ - block < 64) mask_ |= ~std::uint64_t{0} << (end_ - block);
}

// Both scans step through the buffer in blocks of 64 bytes at multiples of 64, each with its
// white-space mask, the end of the bytes read counting as white space.
inline std::size_t HitsFile::skipWhiteSpace(std::size_t from) {
  // Mostly one line feed separates two words, and it was consumed with the word before.
  if (from < end_ && !isWhiteSpace(buffer_[from])) return from;
  while (from < end_) {
    const std::size_t block = from & ~std::size_t{63};
    const std::uint64_t wordBytes = ~maskAt(block) & (~std::uint64_t{0} << (from - block));
    if (wordBytes != 0) return block + static_cast<std::size_t>(std::countr_zero(wordBytes));
    from = block + 64;
  }
  return from;
}

inline std::size_t HitsFile::findWhiteSpace(std::size_t from) {
  while (true) {
    const std::size_t block = from & ~std::size_t{63};
    const std::uint64_t spaces = maskAt(block) & (~std::uint64_t{0} << (from - block));
    if (spaces != 0) return block + static_cast<std::size_t>(std::countr_zero(spaces));
    from = block + 64;
  }
}

inline std::string_view HitsFile::wordAt(std::size_t start, std::size_t stop,
                                         std::uint64_t& hash) const {
  const char* data = buffer_.data() + start;
  if (data[0] != '>') hash = hashWord(data, stop - start);
  return {data, stop - start};
}

bool HitsFile::nextWordInBuffer(std::string_view& word, std::uint64_t& hash) {
  const std::size_t start = skipWhiteSpace(pos_);
  if (start >= end_) {
    pos_ = end_;
    return false;
  }
  const std::size_t stop = findWhiteSpace(start);
  if (stop >= end_) {
    pos_ = start;  // the word reaches the end of the buffer and may go on in the next block
    return false;
  }
  word = wordAt(start, stop, hash);
  pos_ = stop + 1;  // the white space after the word
  return true;
}

bool HitsFile::nextWord(std::string_view& word, std::uint64_t& hash) {
  while ((pos_ = skipWhiteSpace(pos_)) >= end_) {
    pos_ = end_;
    if (!refill()) return false;
  }
  std::size_t stop = findWhiteSpace(pos_);
  while (stop == end_) {
    // The word reaches the end of the buffer: it may go on in the next block.
    // refill moves the word to the front of the buffer, even when no more bytes come.
    const std::size_t part = end_ - pos_;
    if (!refill()) {
      stop = end_;
      break;
    }
    stop = findWhiteSpace(part);
  }
  word = wordAt(pos_, stop, hash);
  pos_ = std::min(stop + 1, end_);
  return true;
}

std::unique_ptr<HitsFile> openHitsFile(const std::string& path, std::size_t blockSize) {
  return std::make_unique<HitsFile>(openHitsSource(path), blockSize);
}

std::int32_t parseLength(std::string_view word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  const std::int64_t limit =
      std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
  std::int64_t value = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    value = value * 10 + (word[i] - '0');
    if (value > limit) throw malformed();
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

bool isExponentNotation(std::string_view word) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    return i > start;
  };
  const auto sign = [&] {
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  };
  sign();
  if (!digits()) return false;
  if (i < word.size() && word[i] == '.') {
    ++i;
    digits();
  }
  if (i == word.size() || (word[i] != 'e' && word[i] != 'E')) return false;
  ++i;
  sign();
  return digits() && i == word.size();
}

std::string readHitsHeader(HitsFile& file, HitsHeader& header) {
  std::string line;
  std::vector<std::string_view> words;
  for (std::int64_t lineNumber = 1; file.readLine(line); ++lineNumber) {
    splitWords(line, words);
    if (words.empty()) throw malformed();
    const std::string_view kind = words[0];
    if (kind[0] == '>') {
      // Record reading starts right after this line, which must begin with the '>' itself.
      if (line[0] != '>') throw malformed();
      // An end line right after the header: the file has no records.
      if (file.endAnnounced() && kind == kEndRecordWord) throw malformed();
      return line;
    }
    if (kind == "@TranscriptMetaData") {
      addTranscript(words, lineNumber, header.catalogue);
    } else if (kind == "@GeneIsoforms") {
      addGene(words, header.genes);
    } else if (kind == "@IdenticalTranscripts") {
      header.groups.push_back(distinctStrings(std::span(words).subspan(1)));
    } else if (kind == kEndRecordKeyword) {
      file.announceEnd();
    } else {
      throw malformed();
    }
  }
  throw malformed();  // the file ends before its first record
}

namespace {

/// Builds one read's transcript list from its words and hands it over when the record ends.
///
/// A repeated mention is found by a linear search of the list, which is short for almost every
/// read. A record that names more than kSearchLimit distinct transcripts (legal, and a record
/// line has no length limit) switches to marks indexed by transcript number, so that a record of
/// millions of ids costs time linear in its length rather than quadratic.
class RecordBuilder {
 public:
  RecordBuilder(TranscriptIndex& index, const ReadConsumer& consumer)
      : index_(index), consumer_(consumer) {}

  /// Takes the next word of the records; `hash` is its hashBytes, unless it is a read word.
  /// False for the end line's first word `endWord` (empty when the header announced none),
  /// which ends the records.
  bool take(std::string_view word, std::uint64_t hash, std::string_view endWord) {
    if (word[0] == '>') {
      endRecord();
      return word != endWord;
    }
    const std::int32_t t = index_.findOrAdd(word, hash);
    if (transcripts_.size() < kSearchLimit) {
      if (std::find(transcripts_.begin(), transcripts_.end(), t) == transcripts_.end()) {
        transcripts_.push_back(t);
      }
      return true;
    }
    if (!marking_) startMarking();
    std::uint32_t& mark = markOf(t);
    if (mark != stamp_) {
      mark = stamp_;
      transcripts_.push_back(t);
    }
    return true;
  }

  /// Sorts the read's list, hands it over and starts the next read.
  void endRecord() {
    sortNumbers(transcripts_);
    consumer_(transcripts_);
    transcripts_.clear();
    marking_ = false;
    ++records_;
  }

  /// The records handed over.
  std::uint64_t records() const { return records_; }

 private:
  static constexpr std::size_t kSearchLimit = 32;

  /// Marks the transcripts listed so far with a stamp of this record's own.
  void startMarking() {
    marking_ = true;
    if (++stamp_ == 0) {  // after 2^32 long records the old marks could match again
      std::fill(marks_.begin(), marks_.end(), 0);
      stamp_ = 1;
    }
    for (const std::int32_t t : transcripts_) markOf(t) = stamp_;
  }

  std::uint32_t& markOf(std::int32_t t) {
    const std::size_t at = static_cast<std::size_t>(t);
    if (at >= marks_.size()) marks_.resize(std::max(2 * marks_.size(), at + 1), 0);
    return marks_[at];
  }

  TranscriptIndex& index_;
  const ReadConsumer& consumer_;
  std::vector<std::int32_t> transcripts_;  // reused by every read
  bool marking_ = false;
  std::vector<std::uint32_t> marks_;  // by transcript number: the stamp of its last long record
  std::uint32_t stamp_ = 0;
  std::uint64_t records_ = 0;
};

}  // namespace

void readHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                    const ReadConsumer& consumer) {
  if (firstReadLine.empty() || firstReadLine[0] != '>') throw malformed();
  // The first read line stands for the first read word; the words after its read name were
  // taken with the line and are not transcript words. Each further read word ends a record,
  // and so does the end of the file.
  RecordBuilder builder(index, consumer);
  // The words of the buffer are taken in batches: all the hashes and table cells of a batch
  // are requested before the first look-up, so the memory accesses overlap.
  constexpr std::size_t kBatch = 32;
  struct Pending {
    std::string_view word;
    std::uint64_t hash;
  };
  Pending batch[kBatch];
  const std::string_view endWord = file.endAnnounced() ? kEndRecordWord : std::string_view();
  std::string_view word;
  std::uint64_t hash = 0;
  while (true) {
    std::size_t n = 0;
    for (Pending* next = batch; n < kBatch && file.nextWordInBuffer(next->word, next->hash);
         ++n, ++next) {
      if (next->word[0] != '>') index.prefetch(next->hash);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (builder.take(batch[i].word, batch[i].hash, endWord)) continue;
      EndLineCheck end(builder.records());
      for (++i; i < n; ++i) end.take(batch[i].word);
      while (file.nextWord(word, hash)) end.take(word);
      end.finish();
      return;
    }
    if (n == kBatch) continue;
    // No complete word is left in the buffer: read on across the block boundary.
    if (!file.nextWord(word, hash)) break;
    if (builder.take(word, hash, endWord)) continue;
    EndLineCheck end(builder.records());
    while (file.nextWord(word, hash)) end.take(word);
    end.finish();
    return;
  }
  builder.endRecord();
  if (!endWord.empty()) throw endLineMissing();
}

std::int32_t transcriptLength(const TranscriptCatalogue& catalogue, const TranscriptIndex& index,
                              std::int32_t t) {
  const auto entry = catalogue.find(index.id(t));
  return entry == catalogue.end() ? 0 : entry->second;
}

}  // namespace talvo
