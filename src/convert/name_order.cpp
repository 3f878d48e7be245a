#include "convert/name_order.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "platform/io_retry.hpp"
#include "platform/signal_cleanup.hpp"

namespace talvo::convert {
namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

/// The first 8 bytes of `record` after its ">", big-endian and zero-padded: comparing keys
/// compares those bytes, and a record that ends within them sorts before one that goes on.
std::uint64_t keyOf(std::string_view record) {
  std::uint64_t key = 0;
  for (std::size_t i = 1; i < 9; ++i) {
    key <<= 8;
    if (i < record.size()) key |= static_cast<unsigned char>(record[i]);
  }
  return key;
}

int compareRecords(std::string_view a, std::string_view b) {
  const int bytes = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (bytes != 0) return bytes;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

/// A file without a name in `folder`; -1 and errno on failure. Where the file system refuses
/// O_TMPFILE, a fresh file is named and removed again with terminating signals held back, so
/// that no signal can come between the two.
int createNamelessFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = folder + "/talvo-hits-sort-XXXXXX";
  const DeferredSignals held;
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

// Calls work(piece) for every piece < pieces: piece 0 on this thread, the others on threads of
// their own, and on this thread those whose thread cannot start. Returns once all are done.
template <class Work>
void forEachPieceOnThreads(std::size_t pieces, const Work& work) {
  std::vector<std::thread> workers;
  workers.reserve(pieces - 1);
  std::size_t started = 1;
  try {
    for (; started < pieces; ++started) workers.emplace_back(work, started);
  } catch (const std::system_error&) {
  }
  work(0);
  for (std::size_t piece = started; piece < pieces; ++piece) work(piece);
  for (auto& worker : workers) worker.join();
}

}  // namespace

std::string sortFolder() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && *value != '\0' ? value : "/tmp";
}

std::optional<std::uint64_t> parseMemorySize(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  if (at == 0) return std::nullopt;
  int shift = 0;
  if (at + 1 == text.size()) {
    switch (text[at]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        return std::nullopt;
    }
  } else if (at != text.size()) {
    return std::nullopt;
  }
  if (value == 0 || value > (std::numeric_limits<std::uint64_t>::max() >> shift))
    return std::nullopt;
  return value << shift;
}

/// A run: records, each after its length as 4 native bytes, in a file without a name.
class NameOrder::RunFile {
 public:
  explicit RunFile(const std::string& folder) : folder_(folder) {
    fd_ = createNamelessFile(folder);
    if (fd_ < 0) fail("create", errno);
    buffer_.reserve(kWriteBuffer + 4096);
  }
  ~RunFile() { ::close(fd_); }
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  void append(std::string_view record) {
    const auto length = static_cast<std::uint32_t>(record.size());
    buffer_.append(reinterpret_cast<const char*>(&length), kLengthBytes);
    buffer_.append(record);
    if (buffer_.size() >= kWriteBuffer) flush();
  }
  void flush() {
    const int error = writeFully(fd_, buffer_.data(), buffer_.size());
    if (error != 0) fail("write", error);
    size_ += buffer_.size();
    buffer_.clear();
  }
  /// Writes out the buffer and gives its memory back; the file is only read from then on.
  void close() {
    flush();
    std::string().swap(buffer_);
  }
  /// Reads `size` bytes at `offset`.
  void read(char* data, std::size_t size, std::uint64_t offset) const {
    const int error = preadFully(fd_, data, size, static_cast<off_t>(offset));
    if (error != 0) fail("read", error);
  }
  std::uint64_t size() const { return size_; }

 private:
  [[noreturn]] void fail(const char* what, int error) const {
    throw InputError("talvo-hits: cannot " + std::string(what) + " a sort file in " + folder_ +
                     " (TMPDIR): " + std::strerror(error) + "\n");
  }

  std::string folder_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t size_ = 0;
};

/// Reads the records of a closed run in turn, through a buffer of its own.
class NameOrder::RunReader {
 public:
  explicit RunReader(const RunFile& run) : run_(run), buffer_(kRunBuffer) {}

  /// The next record, valid until the next call; false after the last.
  bool next(std::string_view& record) {
    if (!fill(kLengthBytes)) return false;
    std::uint32_t length = 0;
    std::memcpy(&length, buffer_.data() + at_, kLengthBytes);
    fill(kLengthBytes + length);
    record = std::string_view(buffer_.data() + at_ + kLengthBytes, length);
    at_ += kLengthBytes + length;
    return true;
  }

 private:
  /// Makes `bytes` bytes available from at_; false when the run has ended.
  bool fill(std::size_t bytes) {
    if (end_ - at_ >= bytes) return true;
    if (end_ == at_ && read_ == run_.size()) return false;
    std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    if (bytes > buffer_.size()) buffer_.resize(bytes);
    const std::size_t more = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer_.size() - end_, run_.size() - read_));
    run_.read(buffer_.data() + end_, more, read_);
    read_ += more;
    end_ += more;
    return true;
  }

  const RunFile& run_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t read_ = 0;  // bytes of the run read into the buffer so far
};

NameOrder::NameOrder(std::uint64_t memory, std::string folder, bool sorted,
                     std::size_t segmentEntries, unsigned threads, std::size_t pieceEntries)
    : budget_(memory),
      folder_(std::move(folder)),
      sorted_(sorted),
      segmentBytes_(std::max<std::size_t>(1, segmentEntries) * sizeof(Entry)),
      threads_(threads),
      pieceEntries_(std::max<std::size_t>(1, pieceEntries)) {
  static_assert(sizeof(Entry) == 24, "the mark of an entry takes the room after its length");
  // A folder that takes no file fails the run now, not once the records fill the memory.
  const RunFile probe(folder_);
}

NameOrder::~NameOrder() = default;

void NameOrder::markRewrites(char mark, std::size_t rewritePiece) {
  marking_ = true;
  mark_ = mark;
  rewritePiece_ = std::max<std::size_t>(1, rewritePiece);
}

void NameOrder::add(std::string_view records) {
  // A record starts with the ">" of its line: transcript ids never begin with one.
  std::size_t start = 0;
  while (start < records.size()) {
    std::size_t end = records.find("\n>", start);
    end = end == std::string_view::npos ? records.size() : end + 1;
    addRecord(records.substr(start, end - start));
    start = end;
  }
}

void NameOrder::addRecord(std::string_view record) {
  if (record.size() > std::numeric_limits<std::uint32_t>::max())
    throw InputError("talvo-hits: a hit record of " + std::to_string(record.size()) +
                     " bytes is too long to sort\n");
  if (!makeRoom(record.size() + sizeof(Entry))) {
    // Larger than the whole budget: a run of its own.
    auto run = newRun();
    run->append(record);
    run->close();
    addRun(std::move(run));
    return;
  }
  std::memcpy(memory_.get() + textEnd_, record.data(), record.size());
  std::uint32_t marked = 0;
  if (marking_ && marked_.size() < std::numeric_limits<std::uint32_t>::max()) {
    const std::size_t nameEnd = record.find('\n');
    if (nameEnd != std::string_view::npos && nameEnd + 1 < record.size() &&
        record[nameEnd + 1] == mark_) {
      marked_.emplace_back(textEnd_, static_cast<std::uint32_t>(record.size()));
      marked = static_cast<std::uint32_t>(marked_.size());
    }
  }
  entryStart_ -= sizeof(Entry);
  new (memory_.get() + entryStart_)
      Entry{keyOf(record), textEnd_, static_cast<std::uint32_t>(record.size()), marked};
  textEnd_ += record.size();
  // The held records are sorted a segment at a time as they come, while the input is read.
  if (sorted_ && unsortedEnd_ - entryStart_ >= segmentBytes_) sortNewest();
}

bool NameOrder::makeRoom(std::size_t bytes) {
  if (memory_ == nullptr) {
    // The whole budget at once: the system gives it pages only as the records fill them.
    capacity_ = static_cast<std::size_t>(budget_) / sizeof(Entry) * sizeof(Entry);
    try {
      memory_.reset(new char[capacity_]);
    } catch (const std::bad_alloc&) {
      throw InputError("talvo-hits: cannot get the " + std::to_string(budget_) +
                       " bytes of --sort-memory\n");
    }
    entryStart_ = unsortedEnd_ = capacity_;
  }
  if (entryStart_ - textEnd_ >= bytes) return true;
  if (entryStart_ != capacity_) spill();
  return capacity_ >= bytes;
}

void NameOrder::forEachHeld(const std::function<void(std::string_view)>& write) {
  if (sorted_) {
    std::vector<std::unique_ptr<RunFile>> none;
    mergeRuns(none, true, write);
    return;
  }
  // The entries grow downwards: the last one came first.
  for (const Entry* e = entriesEnd(); e != entriesBegin();) write(given(*--e));
}

bool NameOrder::entryBefore(const Entry& a, const Entry& b) const {
  if (a.key != b.key) return a.key < b.key;
  return compareRecords(held(a), held(b)) < 0;
}

void NameOrder::sortNewest() {
  Entry* begin = entriesBegin();
  Entry* end = reinterpret_cast<Entry*>(memory_.get() + unsortedEnd_);
  std::sort(begin, end, [this](const Entry& a, const Entry& b) { return entryBefore(a, b); });
  segments_.emplace_back(entryStart_, unsortedEnd_);
  unsortedEnd_ = entryStart_;
}

bool NameOrder::sortNewestOnThreads() {
  const std::size_t count = (unsortedEnd_ - entryStart_) / sizeof(Entry);
  if (threads_ == 0 || count < 2 * pieceEntries_) return false;
  const std::size_t pieces =
      std::min<std::size_t>(count / pieceEntries_, threads_ + std::size_t{1});
  Entry* const first = entriesBegin();
  const auto sortPiece = [this, first, count, pieces](std::size_t piece) {
    std::sort(first + count * piece / pieces, first + count * (piece + 1) / pieces,
              [this](const Entry& a, const Entry& b) { return entryBefore(a, b); });
  };
  forEachPieceOnThreads(pieces, sortPiece);
  // Each piece is a segment of its own; the merge puts them together.
  for (std::size_t piece = 0; piece < pieces; ++piece)
    segments_.emplace_back(entryStart_ + count * piece / pieces * sizeof(Entry),
                           entryStart_ + count * (piece + 1) / pieces * sizeof(Entry));
  unsortedEnd_ = entryStart_;
  return true;
}

void NameOrder::sortHeld() {
  if (sorted_ && entryStart_ < unsortedEnd_) sortNewest();
}

std::unique_ptr<NameOrder::RunFile> NameOrder::newRun() {
  ++runsWritten_;
  return std::make_unique<RunFile>(folder_);
}

void NameOrder::spill() {
  sortHeld();
  auto run = newRun();
  forEachHeld([&run](std::string_view record) { run->append(record); });
  run->close();
  textEnd_ = 0;
  entryStart_ = unsortedEnd_ = capacity_;
  segments_.clear();
  marked_.clear();
  addRun(std::move(run));
}

void NameOrder::addRun(std::unique_ptr<RunFile> run) {
  runs_.push_back(std::move(run));
  if (runs_.size() < kMaxRuns) return;
  // Too many runs to read at once: they become one.
  auto merged = newRun();
  mergeRuns(runs_, false, [&merged](std::string_view record) { merged->append(record); });
  merged->close();
  runs_.clear();
  runs_.push_back(std::move(merged));
}

void NameOrder::rewriteMarked(const std::function<Rewrite()>& makeRewrite) {
  const std::size_t count = marked_.size();
  const std::size_t pieces = std::clamp<std::size_t>(count / rewritePiece_, 1, threads_ + 1);
  std::vector<Rewrite> rewrites;
  rewrites.reserve(pieces);
  for (std::size_t piece = 0; piece < pieces; ++piece) rewrites.push_back(makeRewrite());
  rewrittenTexts_.assign(pieces, std::string());
  std::vector<std::size_t> ends(count);
  std::vector<std::exception_ptr> errors(pieces);
  const auto rewritePiece = [&](std::size_t piece) {
    try {
      std::string& text = rewrittenTexts_[piece];
      for (std::size_t k = count * piece / pieces; k < count * (piece + 1) / pieces; ++k) {
        rewrites[piece](std::string_view(memory_.get() + marked_[k].first, marked_[k].second),
                        text);
        ends[k] = text.size();
      }
    } catch (...) {
      errors[piece] = std::current_exception();
    }
  };
  forEachPieceOnThreads(pieces, rewritePiece);
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
  rewritten_.resize(count);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t first = count * piece / pieces, last = count * (piece + 1) / pieces;
    for (std::size_t k = first, start = 0; k < last; start = ends[k++])
      rewritten_[k] = std::string_view(rewrittenTexts_[piece]).substr(start, ends[k] - start);
  }
}

void NameOrder::finish(const std::function<void(std::string_view)>& write,
                       const std::function<Rewrite()>& makeRewrite) {
  finishWith(write, makeRewrite, 0);
}

void NameOrder::finishInPieces(const std::function<void(std::string_view)>& write,
                               const std::function<Rewrite()>& makeRewrite, unsigned mergeThreads,
                               std::size_t pieceBytes) {
  finishWith(write, makeRewrite, std::max<std::size_t>(1, pieceBytes), mergeThreads);
}

void NameOrder::writeHeldInPieces(const std::function<void(std::string_view)>& write,
                                  std::size_t pieceBytes, unsigned mergeThreads) {
  const Entry* const first = entriesBegin();
  const Entry* const last = entriesEnd();
  if (!sorted_) {
    // The entries grow downwards: the last one came first.
    std::string piece;
    piece.reserve(std::min(pieceBytes, textEnd_) + 4096);
    for (const Entry* e = last; e != first;) {
      piece.append(given(*--e));
      if (piece.size() < pieceBytes) continue;
      write(piece);
      piece.clear();
    }
    if (!piece.empty()) write(piece);
    return;
  }
  const auto less = [this](const Entry& a, const Entry& b) { return entryBefore(a, b); };
  // Pieces of about pieceBytes between splitters drawn from a sample of every segment,
  // each piece from the first entry of each segment not below its splitter on: the pieces one
  // after the other hold the merged order. Records equal to a splitter all go into one piece,
  // and equal records are equal bytes, so the order of equals within a piece changes nothing.
  const std::size_t count = static_cast<std::size_t>(last - first);
  if (count == 0) return;
  const std::size_t pieces = std::clamp<std::size_t>(textEnd_ / pieceBytes, 1, count);
  const std::size_t step = std::max<std::size_t>(1, count / (pieces * 16));
  std::vector<Entry> sample;
  sample.reserve(count / step + segments_.size());
  for (const auto& [begin, end] : segments_) {
    const Entry* const b = reinterpret_cast<const Entry*>(memory_.get() + begin);
    const Entry* const e = reinterpret_cast<const Entry*>(memory_.get() + end);
    for (const Entry* at = b; at < e; at += step) sample.push_back(*at);
  }
  std::sort(sample.begin(), sample.end(), less);
  // bounds[s * (pieces + 1) + p]: where piece p starts in segment s (p = pieces: its end).
  std::vector<const Entry*> bounds(segments_.size() * (pieces + 1));
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Entry* const b = reinterpret_cast<const Entry*>(memory_.get() + segments_[s].first);
    const Entry* const e = reinterpret_cast<const Entry*>(memory_.get() + segments_[s].second);
    bounds[s * (pieces + 1)] = b;
    bounds[s * (pieces + 1) + pieces] = e;
    for (std::size_t p = 1; p < pieces; ++p)
      bounds[s * (pieces + 1) + p] =
          std::lower_bound(b, e, sample[sample.size() * p / pieces], less);
  }
  // One piece: a heap merge of its part of each segment.
  const auto mergePiece = [&](std::size_t p, std::string& text) {
    std::vector<std::pair<const Entry*, const Entry*>> parts;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      const Entry* const b = bounds[s * (pieces + 1) + p];
      const Entry* const e = bounds[s * (pieces + 1) + p + 1];
      if (b < e) parts.emplace_back(b, e);
    }
    const auto greater = [&](std::size_t a, std::size_t b) {
      return less(*parts[b].first, *parts[a].first);
    };
    std::vector<std::size_t> heap(parts.size());
    for (std::size_t k = 0; k < heap.size(); ++k) heap[k] = k;
    std::make_heap(heap.begin(), heap.end(), greater);
    while (!heap.empty()) {
      auto& part = parts[heap.front()];
      text.append(given(*part.first++));
      std::pop_heap(heap.begin(), heap.end(), greater);
      if (part.first == part.second) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    }
  };
  // In waves of one piece per thread, each wave written in order once it is merged.
  const std::size_t wave = std::min<std::size_t>(pieces, mergeThreads + std::size_t{1});
  std::vector<std::string> texts(wave);
  std::vector<std::exception_ptr> errors(wave);
  for (std::size_t start = 0; start < pieces; start += wave) {
    const std::size_t here = std::min(wave, pieces - start);
    const auto work = [&](std::size_t k) {
      try {
        texts[k].clear();
        mergePiece(start + k, texts[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    if (here == 1) {
      work(0);
    } else {
      forEachPieceOnThreads(here, work);
    }
    for (const std::exception_ptr& error : errors)
      if (error) std::rethrow_exception(error);
    for (std::size_t k = 0; k < here; ++k)
      if (!texts[k].empty()) write(texts[k]);
  }
}

void NameOrder::finishWith(const std::function<void(std::string_view)>& write,
                           const std::function<Rewrite()>& makeRewrite, std::size_t pieceBytes,
                           unsigned mergeThreads) {
  if (sorted_ && entryStart_ < unsortedEnd_ && !sortNewestOnThreads()) sortNewest();
  if (makeRewrite && !marked_.empty()) rewriteMarked(makeRewrite);
  if (runs_.empty() && pieceBytes > 0) {
    writeHeldInPieces(write, pieceBytes, mergeThreads);
  } else if (runs_.empty()) {
    forEachHeld(write);
  } else {
    mergeRuns(runs_, true, write);
  }
  runs_.clear();
  segments_.clear();
  marked_.clear();
  rewritten_.clear();
  rewrittenTexts_.clear();
  // The memory stays until the object goes: freeing it takes long enough to hold up the end of
  // the output.
  textEnd_ = 0;
  entryStart_ = unsortedEnd_ = capacity_;
}

void NameOrder::mergeRuns(std::vector<std::unique_ptr<RunFile>>& runs, bool withHeld,
                          const std::function<void(std::string_view)>& write) {
  if (!sorted_) {
    // The runs one after the other, then the records held: the order they came in.
    for (const auto& run : runs) {
      RunReader reader(*run);
      std::string_view record;
      while (reader.next(record)) write(record);
    }
    if (withHeld) forEachHeld(write);
    return;
  }
  // Each source's next record: the runs, then the sorted segments of the held records when
  // they take part.
  std::vector<RunReader> readers;
  readers.reserve(runs.size());
  for (const auto& run : runs) readers.emplace_back(*run);
  std::vector<std::pair<const Entry*, const Entry*>> segments;
  if (withHeld) {
    for (const auto& [begin, end] : segments_)
      segments.emplace_back(reinterpret_cast<const Entry*>(memory_.get() + begin),
                            reinterpret_cast<const Entry*>(memory_.get() + end));
  }
  // With the key of each, which settles most comparisons without the bytes.
  std::vector<std::string_view> next(readers.size() + segments.size());
  std::vector<std::uint64_t> keys(next.size());
  std::vector<const Entry*> entries(next.size(), nullptr);  // of the held sources' next records
  const auto advance = [&](std::size_t source) {
    if (source < readers.size()) {
      if (!readers[source].next(next[source])) return false;
      keys[source] = keyOf(next[source]);
      return true;
    }
    auto& [at, end] = segments[source - readers.size()];
    if (at == end) return false;
    keys[source] = at->key;
    entries[source] = at;
    next[source] = held(*at++);
    return true;
  };
  // A binary heap of the sources that have a record, the one of the least record on top.
  std::vector<std::size_t> heap;
  for (std::size_t s = 0; s < next.size(); ++s)
    if (advance(s)) heap.push_back(s);
  const auto greater = [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] > keys[b];
    return compareRecords(next[a], next[b]) > 0;
  };
  std::make_heap(heap.begin(), heap.end(), greater);
  while (!heap.empty()) {
    const std::size_t top = heap.front();
    write(entries[top] != nullptr ? given(*entries[top]) : next[top]);
    if (!advance(top)) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.pop_back();
      continue;
    }
    // The top's new record sinks to its place.
    std::size_t at = 0;
    for (;;) {
      const std::size_t left = 2 * at + 1;
      if (left >= heap.size()) break;
      std::size_t child = left;
      if (left + 1 < heap.size() && greater(heap[left], heap[left + 1])) child = left + 1;
      if (!greater(heap[at], heap[child])) break;
      std::swap(heap[at], heap[child]);
      at = child;
    }
  }
}

}  // namespace talvo::convert
