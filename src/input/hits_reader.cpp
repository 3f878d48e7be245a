#include "input/hits_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/error.hpp"

namespace talvo {
namespace {

InputError malformed() { return InputError("Error. Malformed hits file.\n"); }

/// Blank, \t, \n, \v, \f and \r.
inline bool isSpace(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == ' ' || static_cast<unsigned>(u - '\t') <= '\r' - '\t';
}

/// The words of `line`, as views into it.
void splitWords(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) return;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string> toStrings(std::span<const std::string_view> words) {
  return {words.begin(), words.end()};
}

void addTranscript(std::span<const std::string_view> words, TranscriptCatalogue& catalogue) {
  if (words.size() < 4) throw malformed();
  const std::int32_t length = parseLength(words[2]);
  catalogue.try_emplace(std::string(words[1]), length);
}

void addGene(std::span<const std::string_view> words, GeneIsoformMap& genes) {
  if (words.size() < 2) throw malformed();
  auto [entry, added] = genes.try_emplace(std::string(words[1]));
  if (added) entry->second = toStrings(words.subspan(2));
}

}  // namespace

HitsFile::HitsFile(std::unique_ptr<ByteSource> source, std::size_t blockSize)
    : source_(std::move(source)), blockSize_(std::max<std::size_t>(blockSize, 1)) {
  buffer_.resize(blockSize_);
}

bool HitsFile::refill() {
  if (exhausted_) return false;
  const std::size_t kept = end_ - pos_;
  if (kept > 0 && pos_ > 0) std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
  pos_ = 0;
  end_ = kept;
  // A word longer than a block is kept whole: the buffer grows to hold it and one more block.
  if (buffer_.size() < end_ + blockSize_) buffer_.resize(end_ + blockSize_);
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

bool HitsFile::nextWord(std::string_view& word) {
  while (true) {
    const char* p = buffer_.data() + pos_;
    const char* end = buffer_.data() + end_;
    while (p < end && isSpace(*p)) ++p;
    pos_ = static_cast<std::size_t>(p - buffer_.data());
    if (p < end) break;
    if (!refill()) return false;
  }
  std::size_t scanned = pos_;  // the word runs at least up to here
  while (true) {
    const char* data = buffer_.data();
    const char* p = data + scanned;
    const char* end = data + end_;
    while (p < end && !isSpace(*p)) ++p;
    if (p < end) {
      word = {data + pos_, static_cast<std::size_t>(p - (data + pos_))};
      pos_ = static_cast<std::size_t>(p - data) + 1;  // the white space after the word
      return true;
    }
    // The word reaches the end of the buffer: it may go on in the next block.
    const std::size_t partLength = end_ - pos_;
    if (!refill()) {
      word = {buffer_.data() + pos_, end_ - pos_};
      pos_ = end_;
      return true;
    }
    scanned = partLength;
  }
}

std::unique_ptr<HitsFile> openHitsFile(const std::string& path, std::size_t blockSize) {
  return std::make_unique<HitsFile>(openFileSource(path), blockSize);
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

std::string readHitsHeader(HitsFile& file, HitsHeader& header) {
  std::string line;
  std::vector<std::string_view> words;
  while (file.readLine(line)) {
    splitWords(line, words);
    if (words.empty()) throw malformed();
    const std::string_view kind = words[0];
    if (kind[0] == '>') {
      // Record reading starts right after this line, which must begin with the '>' itself.
      if (line[0] != '>') throw malformed();
      return line;
    }
    if (kind == "@TranscriptMetaData") {
      addTranscript(words, header.catalogue);
    } else if (kind == "@GeneIsoforms") {
      addGene(words, header.genes);
    } else if (kind == "@IdenticalTranscripts") {
      header.groups.push_back(toStrings(std::span(words).subspan(1)));
    } else {
      throw malformed();
    }
  }
  throw malformed();  // the file ends before its first record
}

void readHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                    const ReadConsumer& consumer) {
  if (firstReadLine.empty() || firstReadLine[0] != '>') throw malformed();
  // The first read line stands for the first read word; the words after its read name were
  // taken with the line and are not transcript words.
  std::vector<std::int32_t> transcripts;  // reused by every read
  std::string_view word;
  bool readWordAtHand = true;
  while (readWordAtHand) {
    transcripts.clear();
    readWordAtHand = false;
    while (file.nextWord(word)) {
      if (word[0] == '>') {
        readWordAtHand = true;
        break;
      }
      const std::int32_t t = index.findOrAdd(word);
      if (std::find(transcripts.begin(), transcripts.end(), t) == transcripts.end()) {
        transcripts.push_back(t);
      }
    }
    std::sort(transcripts.begin(), transcripts.end());
    consumer(transcripts);
  }
}

std::int32_t transcriptLength(const TranscriptCatalogue& catalogue, const TranscriptIndex& index,
                              std::int32_t t) {
  const auto entry = catalogue.find(index.id(t));
  return entry == catalogue.end() ? 0 : entry->second;
}

}  // namespace talvo
