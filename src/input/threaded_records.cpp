// The hit records parsed on several threads: one thread reads the source and cuts its text into
// stretches before a read word, parser threads find each stretch's distinct transcript words and
// transcript sets, and the calling thread numbers them in the order of the file, so that the
// numbering is the one-thread reader's.

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "input/hits_reader.hpp"
#include "input/record_words.hpp"

namespace talvo {
namespace {

using records::kPadding;

/// More parsers than this outrun any writer of the stream; the numbering is left to one thread.
constexpr unsigned kMaxParsers = 8;
constexpr std::size_t kNoEnd = ~std::size_t{0};

/// Calls take(word, hash, stop) for each word of text[0, size), which kPadding readable bytes
/// follow, where stop is the offset just after the word and hash its hashWord (0 for a read
/// word), until take returns false.
template <typename Take>
void forEachWord(const char* text, std::size_t size, const Take& take) {
  std::size_t maskBlock = kNoEnd;
  std::uint64_t mask = 0;
  // The white-space mask of the 64 bytes at block, the end of the text counting as white space.
  const auto maskAt = [&](std::size_t block) {
    if (block != maskBlock) {
      maskBlock = block;
      mask = records::whiteSpaceMask(text + block);
      if (size - block < 64) mask |= ~std::uint64_t{0} << (size - block);
    }
    return mask;
  };
  std::size_t from = 0;
  while (from < size) {
    if (isWhiteSpace(text[from])) {
      while (true) {
        const std::size_t block = from & ~std::size_t{63};
        const std::uint64_t wordBytes = ~maskAt(block) & (~std::uint64_t{0} << (from - block));
        if (wordBytes != 0) {
          from = block + static_cast<std::size_t>(std::countr_zero(wordBytes));
          break;
        }
        from = block + 64;
        if (from >= size) return;
      }
    }
    std::size_t stop = from;
    while (true) {
      const std::size_t block = stop & ~std::size_t{63};
      const std::uint64_t spaces = maskAt(block) & (~std::uint64_t{0} << (stop - block));
      if (spaces != 0) {
        stop = block + static_cast<std::size_t>(std::countr_zero(spaces));
        break;
      }
      stop = block + 64;
    }
    const char* word = text + from;
    const std::uint64_t hash = word[0] != '>' ? records::hashWord(word, stop - from) : 0;
    if (!take(std::string_view(word, stop - from), hash, stop)) return;
    from = stop + 1;
  }
}

/// A stretch of the record text, cut before a read word, and what parsing and numbering make of
/// it. Its vectors keep their memory from one use to the next.
struct Stretch {
  struct Word {
    std::string_view text;
    std::uint64_t hash;
  };

  /// Room for `bytes` bytes and the padding, keeping the text.
  void reserve(std::size_t bytes) {
    if (bytes + kPadding <= capacity) return;
    const std::size_t grown = std::max(bytes + kPadding, 2 * capacity);
    std::unique_ptr<char[]> more(new char[grown]);
    if (size > 0) std::memcpy(more.get(), text.get(), size);
    text = std::move(more);
    capacity = grown;
  }
  void clear() {
    size = 0;
    first = last = parsed = false;
    readError = parseError = nullptr;
    endAt = kNoEnd;
  }

  // The text, [0, size), then kPadding bytes (its memory is not cleared: the system gives pages
  // only as the text fills them).
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool first = false;            // starts inside the record of the first read line
  bool last = false;             // no stretch follows
  std::exception_ptr readError;  // the source failed after this text (the stretch is the last)
  bool parsed = false;

  // Parsing: the distinct transcript words in order of first sight and the distinct sets of their
  // stretch numbers, each set's ascending.
  std::vector<Word> words;
  std::vector<std::int32_t> setStarts;  // set s: setIds[setStarts[s], setStarts[s + 1])
  std::vector<std::int32_t> setIds;
  std::vector<std::int32_t> setWords;  // words seen when the first record of set s ends
  std::vector<std::int32_t> records;   // each record's set
  std::size_t endAt = kNoEnd;          // just after the end line's first word, when it is here
  std::exception_ptr parseError;

  // Numbering: each word's transcript number and nT after it, each set's numbers and nT.
  std::vector<std::int32_t> numberOf;
  std::vector<std::int32_t> sizeAfter;
  std::vector<std::int32_t> numbers;
  std::vector<std::int32_t> transcriptsAt;
};

/// Parses stretches, one at a time, with tables of its own.
class StretchParser {
 public:
  explicit StretchParser(std::string_view endWord) : endWord_(endWord) {}

  void parse(Stretch& s) {
    s.words.clear();
    s.setStarts.assign(1, 0);
    s.setIds.clear();
    s.setWords.clear();
    s.records.clear();
    std::fill(wordCells_.begin(), wordCells_.end(), -1);
    std::fill(setCells_.begin(), setCells_.end(), -1);
    setHashes_.clear();
    current_.clear();
    marking_ = false;
    bool open = s.first;
    // When the source failed, a word that reaches the end of the text may have gone on: the
    // one-thread reader never takes it.
    const bool cutShort = s.readError != nullptr;
    forEachWord(s.text.get(), s.size,
                [&](std::string_view word, std::uint64_t hash, std::size_t stop) {
                  if (cutShort && stop == s.size) return false;
                  if (word[0] == '>') {
                    if (open) closeRecord(s);
                    open = true;
                    if (!endWord_.empty() && word == endWord_) {
                      open = false;
                      s.endAt = stop;
                      return false;
                    }
                    return true;
                  }
                  addToRecord(s, wordNumber(s, word, hash));
                  return true;
                });
    if (open && !cutShort) closeRecord(s);
  }

 private:
  static constexpr std::size_t kSearchLimit = 32;

  /// The stretch number of a transcript word, given the next one when new.
  std::int32_t wordNumber(Stretch& s, std::string_view word, std::uint64_t hash) {
    if (2 * (s.words.size() + 1) > wordCells_.size()) growWords(s);
    const std::size_t mask = wordCells_.size() - 1;
    for (std::size_t cell = hash & mask;; cell = (cell + 1) & mask) {
      const std::int32_t n = wordCells_[cell];
      if (n < 0) {
        wordCells_[cell] = static_cast<std::int32_t>(s.words.size());
        s.words.push_back({word, hash});
        return wordCells_[cell];
      }
      const Stretch::Word& known = s.words[static_cast<std::size_t>(n)];
      if (known.hash == hash && known.text == word) return n;
    }
  }

  void growWords(const Stretch& s) {
    wordCells_.assign(std::max<std::size_t>(1024, 2 * wordCells_.size()), -1);
    const std::size_t mask = wordCells_.size() - 1;
    for (std::size_t n = 0; n < s.words.size(); ++n) {
      std::size_t cell = s.words[n].hash & mask;
      while (wordCells_[cell] >= 0) cell = (cell + 1) & mask;
      wordCells_[cell] = static_cast<std::int32_t>(n);
    }
  }

  /// Adds a word's number to the open record unless it is there already; a record of many
  /// transcripts is checked by marks rather than a search, as the one-thread reader does.
  void addToRecord(const Stretch& s, std::int32_t n) {
    if (current_.size() < kSearchLimit) {
      if (std::find(current_.begin(), current_.end(), n) == current_.end()) current_.push_back(n);
      return;
    }
    if (!marking_) {
      marking_ = true;
      if (++stamp_ == 0) {
        std::fill(marks_.begin(), marks_.end(), 0);
        stamp_ = 1;
      }
      if (marks_.size() < s.words.size())
        marks_.resize(std::max(2 * marks_.size(), s.words.size()));
      for (const std::int32_t t : current_) marks_[static_cast<std::size_t>(t)] = stamp_;
    }
    const auto at = static_cast<std::size_t>(n);
    if (at >= marks_.size()) marks_.resize(std::max(2 * marks_.size(), at + 1), 0);
    if (marks_[at] != stamp_) {
      marks_[at] = stamp_;
      current_.push_back(n);
    }
  }

  /// Ends the open record: its set, numbered when new.
  void closeRecord(Stretch& s) {
    records::sortNumbers(current_);
    const std::uint64_t hash = hashNumbers(current_);
    if (2 * (setHashes_.size() + 1) > setCells_.size()) growSets();
    const std::size_t mask = setCells_.size() - 1;
    std::size_t cell = hash & mask;
    for (;; cell = (cell + 1) & mask) {
      const std::int32_t k = setCells_[cell];
      if (k < 0) break;
      const auto at = static_cast<std::size_t>(k);
      if (setHashes_[at] != hash) continue;
      const auto begin = s.setIds.begin() + s.setStarts[at];
      const auto end = s.setIds.begin() + s.setStarts[at + 1];
      if (std::equal(begin, end, current_.begin(), current_.end())) {
        s.records.push_back(k);
        current_.clear();
        marking_ = false;
        return;
      }
    }
    const auto k = static_cast<std::int32_t>(setHashes_.size());
    setCells_[cell] = k;
    setHashes_.push_back(hash);
    s.setIds.insert(s.setIds.end(), current_.begin(), current_.end());
    s.setStarts.push_back(static_cast<std::int32_t>(s.setIds.size()));
    s.setWords.push_back(static_cast<std::int32_t>(s.words.size()));
    s.records.push_back(k);
    current_.clear();
    marking_ = false;
  }

  void growSets() {
    setCells_.assign(std::max<std::size_t>(1024, 2 * setCells_.size()), -1);
    const std::size_t mask = setCells_.size() - 1;
    for (std::size_t k = 0; k < setHashes_.size(); ++k) {
      std::size_t cell = setHashes_[k] & mask;
      while (setCells_[cell] >= 0) cell = (cell + 1) & mask;
      setCells_[cell] = static_cast<std::int32_t>(k);
    }
  }

  std::string_view endWord_;
  std::vector<std::int32_t> wordCells_;  // open addressing by hash: a word's number, or -1
  std::vector<std::int32_t> setCells_;   // the same for the sets
  std::vector<std::uint64_t> setHashes_;
  std::vector<std::int32_t> current_;  // the open record's distinct word numbers
  bool marking_ = false;
  std::vector<std::uint32_t> marks_;  // by word number: the stamp of its last long record
  std::uint32_t stamp_ = 0;
};

/// The reading thread, the parser threads and the stretches between them. The calling thread
/// takes the stretches in order, parsed. Stops and joins its threads when it goes.
class Pipeline {
 public:
  Pipeline(HitsFile& file, std::string_view endWord) : file_(file), endWord_(endWord) {}
  ~Pipeline() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    readerWake_.notify_all();
    parserWake_.notify_all();
    if (reader_.joinable()) reader_.join();
    for (std::thread& parser : parsers_) parser.join();
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Starts up to `parsers` parser threads and the reader; false, with nothing read, when
  /// either cannot start.
  bool start(unsigned parsers) {
    try {
      for (unsigned p = 0; p < parsers; ++p) parsers_.emplace_back([this] { parseLoop(); });
    } catch (const std::system_error&) {
    }
    if (parsers_.empty()) return false;
    limit_ = parsers_.size() + 3;
    try {
      reader_ = std::thread([this] { readLoop(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  /// The next stretch in the order of the file, once parsed.
  Stretch& next() {
    std::unique_lock lock(mutex_);
    mainWake_.wait(lock, [this] { return !inOrder_.empty() && inOrder_.front()->parsed; });
    Stretch* s = inOrder_.front();
    inOrder_.pop_front();
    return *s;
  }

  /// Gives a stretch taken by next back to the reader.
  void recycle(Stretch& s) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(&s);
    }
    readerWake_.notify_one();
  }

 private:
  /// A stretch to fill, or nullptr once stopped.
  Stretch* acquire() {
    std::unique_lock lock(mutex_);
    readerWake_.wait(lock, [this] { return stop_ || !free_.empty() || all_.size() < limit_; });
    if (stop_) return nullptr;
    if (free_.empty()) {
      all_.push_back(std::make_unique<Stretch>());
      return all_.back().get();
    }
    Stretch* s = free_.back();
    free_.pop_back();
    return s;
  }

  bool stopped() {
    const std::lock_guard lock(mutex_);
    return stop_;
  }

  /// The start of the last read word in s.text[from, s.size) that has white space before it and
  /// ends before s.size, or 0. The record before it ends there: a word that reaches the end of
  /// the bytes read may yet be cut short by a failing source.
  static std::size_t lastCut(const Stretch& s, std::size_t from) {
    bool whiteAfter = false;
    for (std::size_t p = s.size; p-- > std::max<std::size_t>(from, 1);) {
      if (isWhiteSpace(s.text[p])) {
        whiteAfter = true;
      } else if (whiteAfter && s.text[p] == '>' && isWhiteSpace(s.text[p - 1])) {
        return p;
      }
    }
    return 0;
  }

  void readLoop() {
    const std::size_t block = file_.blockSize();
    std::vector<char> carry;  // the text after the last cut, which starts the next stretch
    bool first = true;
    while (true) {
      Stretch* s = acquire();
      if (s == nullptr) return;
      s->clear();
      s->first = first;
      bool end = false;
      std::size_t cut = 0;
      try {
        s->reserve(carry.size() + block);
        if (!carry.empty()) std::memcpy(s->text.get(), carry.data(), carry.size());
        s->size = carry.size();
        if (first) {
          const std::string_view buffered = file_.takeBuffered();
          s->reserve(buffered.size() + block);
          if (!buffered.empty()) std::memcpy(s->text.get(), buffered.data(), buffered.size());
          s->size = buffered.size();
        }
        std::size_t searched = 0;
        while (true) {
          if (s->size >= block) {
            cut = lastCut(*s, searched);
            if (cut > 0) break;
            // A read word at the end may end in the bytes still to come: it is looked at again.
            std::size_t word = s->size;
            while (word > searched && !isWhiteSpace(s->text[word - 1])) --word;
            searched = word;
          }
          if (stopped()) return;
          s->reserve(s->size + block);
          const std::size_t got = file_.readBlock(s->text.get() + s->size);
          if (got == 0) {
            end = true;
            break;
          }
          s->size += got;
        }
      } catch (...) {
        s->readError = std::current_exception();
        end = true;
      }
      first = false;
      if (end) {
        carry.clear();
      } else {
        carry.assign(s->text.get() + cut, s->text.get() + s->size);
        s->size = cut;
      }
      s->last = end;
      std::memset(s->text.get() + s->size, 0, kPadding);
      {
        const std::lock_guard lock(mutex_);
        inOrder_.push_back(s);
        toParse_.push_back(s);
      }
      parserWake_.notify_one();
      if (end) return;
    }
  }

  void parseLoop() {
    StretchParser parser(endWord_);
    while (true) {
      Stretch* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        parserWake_.wait(lock, [this] { return stop_ || !toParse_.empty(); });
        if (stop_) return;
        s = toParse_.front();
        toParse_.pop_front();
      }
      try {
        parser.parse(*s);
      } catch (...) {
        s->parseError = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        s->parsed = true;
      }
      mainWake_.notify_one();
    }
  }

  HitsFile& file_;
  std::string_view endWord_;
  std::mutex mutex_;
  std::condition_variable readerWake_, parserWake_, mainWake_;
  std::vector<std::unique_ptr<Stretch>> all_;
  std::size_t limit_ = 0;  // stretches at most
  std::vector<Stretch*> free_;
  std::deque<Stretch*> toParse_;
  std::deque<Stretch*> inOrder_;
  bool stop_ = false;
  std::thread reader_;
  std::vector<std::thread> parsers_;
};

/// Numbers a parsed stretch's words in `index`, in their order of first sight, and its sets.
void number(Stretch& s, TranscriptIndex& index) {
  const std::int32_t before = index.size();
  const std::size_t n = s.words.size();
  s.numberOf.resize(n);
  s.sizeAfter.resize(n);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) index.prefetch(s.words[i].hash);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) index.prefetch(s.words[i + kAhead].hash);
    s.numberOf[i] = index.findOrAdd(s.words[i].text, s.words[i].hash);
    s.sizeAfter[i] = index.size();
  }
  s.numbers.resize(s.setIds.size());
  for (std::size_t j = 0; j < s.setIds.size(); ++j)
    s.numbers[j] = s.numberOf[static_cast<std::size_t>(s.setIds[j])];
  const std::size_t sets = s.setWords.size();
  s.transcriptsAt.resize(sets);
  for (std::size_t k = 0; k < sets; ++k) {
    const auto begin = static_cast<std::size_t>(s.setStarts[k]);
    const auto end = static_cast<std::size_t>(s.setStarts[k + 1]);
    records::sortNumbers(std::span(s.numbers).subspan(begin, end - begin));
    const std::int32_t seen = s.setWords[k];
    s.transcriptsAt[k] = seen == 0 ? before : s.sizeAfter[static_cast<std::size_t>(seen - 1)];
  }
}

RecordStretch viewOf(const Stretch& s) {
  return {.records = s.records,
          .starts = s.setStarts,
          .numbers = s.numbers,
          .transcriptsAt = s.transcriptsAt};
}

/// Checks the words after the end line's first word, at `from` in `s` and in every stretch
/// after it, as the one-thread reader does: all of them up to the end of the data.
void checkEndLine(Pipeline& pipeline, Stretch* s, std::size_t from, std::uint64_t records) {
  records::EndLineCheck end(records);
  while (true) {
    const bool cutShort = s->readError != nullptr;
    const std::size_t size = s->size - from;
    forEachWord(s->text.get() + from, size,
                [&](std::string_view word, std::uint64_t, std::size_t stop) {
                  if (cutShort && stop == size) return false;
                  end.take(word);
                  return true;
                });
    if (s->readError) std::rethrow_exception(s->readError);
    if (s->last) break;
    pipeline.recycle(*s);
    s = &pipeline.next();
    from = 0;
  }
  end.finish();
}

}  // namespace

void readHitRecordsOnThreads(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                             unsigned threads, const StretchConsumer& consumer) {
  if (firstReadLine.empty() || firstReadLine[0] != '>') throw records::malformed();
  const std::string_view endWord = file.endAnnounced() ? kEndRecordWord : std::string_view();
  Pipeline pipeline(file, endWord);
  if (threads < 2 || !pipeline.start(std::min(threads - 1, kMaxParsers))) {
    const std::int32_t record[] = {0};
    std::int32_t nT = 0;
    readHitRecords(file, firstReadLine, index, [&](std::span<const std::int32_t> numbers) {
      nT = index.size();
      const std::int32_t ends[] = {0, static_cast<std::int32_t>(numbers.size())};
      consumer({.records = record, .starts = ends, .numbers = numbers, .transcriptsAt = {&nT, 1}});
    });
    return;
  }
  std::uint64_t records = 0;
  while (true) {
    Stretch& s = pipeline.next();
    if (s.parseError) std::rethrow_exception(s.parseError);
    number(s, index);
    consumer(viewOf(s));
    records += s.records.size();
    if (s.endAt != kNoEnd) {
      checkEndLine(pipeline, &s, s.endAt, records);
      return;
    }
    if (s.readError) std::rethrow_exception(s.readError);
    const bool last = s.last;
    pipeline.recycle(s);
    if (last) break;
  }
  if (!endWord.empty()) throw records::endLineMissing();
}

}  // namespace talvo
