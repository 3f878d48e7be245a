/*
 * Turns the stream of reads into numbered transcript combinations, a count for each and the matrix
 * M, and derives row sizes and scaled lengths from the result. A combination's number is at once
 * its row in M and its index in the counts. Reads arrive either through a ring that delays
 * counting while memory is fetched, or, from the threaded reader, counted at once; both ways share
 * the read limit and write progress lines at the same points. Waiting reads must be flushed before
 * counts or M are looked at, and finishing hands everything over and resets the counter.
 */
#include "input/combinations.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "input/hash.hpp"
#include "platform/progress_line.hpp"

namespace talvo {
namespace {

constexpr std::size_t kInitialSlots = 64;

/// The upper hash bits, with the size (at most 255) in the low byte.
std::uint32_t tagOf(std::uint64_t hash, std::size_t size) {
  // Upper hash bits 0x12345678 with size 3 give 0x12345603; size 300 would end in ff.
  return (static_cast<std::uint32_t>(hash >> 32) & ~0xffu) |
         static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xff));
}

/// Only the dimension that is too small doubles: to twice nC rows, to twice nT columns.
void growDimensions(CsrMatrix& M, std::int64_t nC, std::int64_t nT) {
  // These are nominal sizes that finishReading() cuts back: with 4 rows, a fifth combination sets
  // 10, which then holds until the eleventh.
  if (nC > M.rows) M.rows = 2 * nC;
  if (nT > M.cols) M.cols = 2 * nT;
}

// The progress line hears of every 65536th read.
constexpr std::int32_t kProgressReads = (1 << 16) - 1;

// The stored row comes without a length, so the caller must already know that it has as many
// entries as the combination.
bool sameNumbers(const std::int32_t* a, std::span<const std::int32_t> b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

CombinationCounter::CombinationCounter(std::ostream& progress, std::int32_t maxReads)
    : progress_(progress), maxReads_(maxReads), slots_(kInitialSlots), queue_(kQueueLength) {}

std::size_t CombinationCounter::probe(std::span<const std::int32_t> combination,
                                      std::uint64_t hash) const {
  const std::uint32_t tag = tagOf(hash, combination.size());
  const CsrMatrix& M = counted_.M;
  // The tag is compared first because it lies in the cell itself; the row in M is touched only
  // when the tag matches.
  return slots_.probe(hash, [&](const Slot& slot) {
    if (slot.tag != tag) return false;
    // Equal tags of sizes below 255 mean equal sizes; larger rows need their own size checked.
    if (combination.size() >= 0xff && M.row(slot.number).size() != combination.size()) return false;
    return sameNumbers(M.colIndex.data() + slot.rowStart, combination);
  });
}

// Only gives hints to the processor: a wrong guess or an early stop costs time but never changes a
// count.
void CombinationCounter::prefetchRow(const QueuedRead& read) const {
  if (read.size == 1) {
    const std::size_t t = static_cast<std::size_t>(read.inlineNumbers[0]);
    if (t < singles_.size() && singles_[t] >= 0) {
      __builtin_prefetch(counted_.counts.data() + singles_[t]);
    }
    return;
  }
  const std::uint32_t tag = tagOf(read.hash, read.size);
  std::size_t s = slots_.home(read.hash);
  for (int tries = 0; tries < 4; ++tries, s = slots_.next(s)) {
    const Slot& slot = slots_[s];
    // A free cell ends the search: the combination is not in the table yet, so there is no row to
    // fetch.
    if (slot.number < 0) return;
    if (slot.tag == tag) {
      __builtin_prefetch(counted_.M.colIndex.data() + slot.rowStart);
      __builtin_prefetch(counted_.counts.data() + slot.number);
      return;
    }
  }
}

void CombinationCounter::admitRead() {
  // Tested before the increment, so the counter cannot overflow even when the limit is the largest
  // int32.
  if (readsAdded_ == maxReads_) {
    throw InputError("Error: the hits file holds more than " + std::to_string(maxReads_) +
                     " reads.\n");
  }
  ++readsAdded_;
  if ((readsAdded_ & kProgressReads) == 0) progress::update(readsAdded_);
  if (heldFront_ < heldLines_.size())
    writeHeldLines(readsAdded_ - static_cast<std::int32_t>(kQueueLength));
}

void CombinationCounter::writeHeldLines(std::int32_t read) {
  // Held lines are in ascending read order, so the first one not yet due ends the loop. The front
  // index moves on instead of erasing, and the storage is cleared once all are out.
  for (; heldFront_ < heldLines_.size() && heldLines_[heldFront_].read <= read; ++heldFront_) {
    const HeldLine& line = heldLines_[heldFront_];
    progress_ << "Found " << line.nT << " transcripts in " << line.nC
              << " transcript combinations.\r";
  }
  if (heldFront_ == heldLines_.size()) {
    heldLines_.clear();
    heldFront_ = 0;
  }
}

std::int32_t CombinationCounter::addCountedRead(std::span<const std::int32_t> combination,
                                                std::int32_t nT) {
  // Reads that wait came earlier and must get their numbers first, or combinations would not be
  // numbered by first sight. It also runs before holdLines_ is set, so their lines are written
  // directly.
  countQueued();
  admitRead();
  const std::uint64_t hash = combination.size() == 1 ? 0 : hashNumbers(combination);
  holdLines_ = true;
  const std::int32_t k = numberOf(combination, hash, nT);
  holdLines_ = false;
  // Indexed only after numberOf(), which may have just appended this entry.
  ++counted_.counts[static_cast<std::size_t>(k)];
  ++counted_.totalReads;
  return k;
}

// The number must date from after the last finishReading(), which starts the numbering again.
void CombinationCounter::addReadOf(std::int32_t k) {
  admitRead();
  ++counted_.counts[static_cast<std::size_t>(k)];
  ++counted_.totalReads;
}

void CombinationCounter::addRead(std::span<const std::int32_t> combination, std::int32_t nT) {
  admitRead();
  // Once the ring is full, each new read pushes out the oldest one, so counting keeps the order of
  // arrival.
  if (queued_ == kQueueLength) {
    count(queue_[queueFront_]);
    queueFront_ = (queueFront_ + 1) % kQueueLength;
    --queued_;
  }
  // Two stages ahead of counting: this read's cell now, and the row and count of the read
  // halfway up the queue, whose cell has arrived by now.
  if (queued_ >= kQueueLength / 2) {
    // With the front at 5 and 31 reads queued this picks (5 + 31 - 16) % 32 = 20; the new read
    // then goes into cell 4, the one just vacated.
    prefetchRow(queue_[(queueFront_ + queued_ - kQueueLength / 2) % kQueueLength]);
  }
  QueuedRead& read = queue_[(queueFront_ + queued_) % kQueueLength];
  ++queued_;
  // The numbers are copied, as the read is counted after this call has returned; nT is kept too,
  // so that a late progress line shows the value of its own read.
  read.assign(combination);
  read.nT = nT;
  if (combination.size() == 1) {
    // The hash stays stale for a single transcript; prefetchRow() and numberOf() test the size
    // before they would use it.
    const std::size_t t = static_cast<std::size_t>(combination[0]);
    if (t < singles_.size()) __builtin_prefetch(&singles_[t]);
  } else {
    read.hash = hashNumbers(combination);
    slots_.prefetch(read.hash);
  }
}

void CombinationCounter::count(const QueuedRead& read) {
  const std::int32_t k = numberOf(read.combination(), read.hash, read.nT);
  ++counted_.counts[static_cast<std::size_t>(k)];
  ++counted_.totalReads;
}

std::int32_t CombinationCounter::numberOf(std::span<const std::int32_t> combination,
                                          std::uint64_t hash, std::int32_t nT) {
  if (combination.size() == 1) return findOrAddSingle(combination[0], nT);
  // The cell found here is passed on for filling, so the table must not change between the two
  // steps.
  const std::size_t cell = probe(combination, hash);
  const std::int32_t k = slots_[cell].number;
  return k >= 0 ? k : addCombination(combination, nT, cell, hash);
}

std::int32_t CombinationCounter::findOrAddSingle(std::int32_t t, std::int32_t nT) {
  const std::size_t at = static_cast<std::size_t>(t);
  // Grows at least twofold, or further when the number demands it: from 8 entries, t = 9 gives 16
  // and t = 20 gives 21. New entries are -1, not yet numbered.
  if (at >= singles_.size()) singles_.resize(std::max(2 * singles_.size(), at + 1), -1);
  if (singles_[at] < 0) singles_[at] = addCombination({&t, 1}, nT, kNoCell, 0);
  return singles_[at];
}

void CombinationCounter::countQueued() {
  for (; queued_ > 0; --queued_) {
    count(queue_[queueFront_]);
    queueFront_ = (queueFront_ + 1) % kQueueLength;
  }
}

void CombinationCounter::flush() {
  // Waiting reads go first; after that every held line is due, whatever its read.
  countQueued();
  writeHeldLines(readsAdded_);
}

std::int32_t CombinationCounter::nC() {
  flush();
  return static_cast<std::int32_t>(counted_.counts.size());
}

const CsrMatrix& CombinationCounter::M() {
  flush();
  return counted_.M;
}

std::int32_t CombinationCounter::addCombination(std::span<const std::int32_t> combination,
                                                std::int32_t nT, std::size_t cell,
                                                std::uint64_t hash) {
  CsrMatrix& M = counted_.M;
  const std::int32_t k = static_cast<std::int32_t>(counted_.counts.size());
  counted_.counts.push_back(0);
  const std::int32_t nC = k + 1;
  if (holdLines_) {
    heldLines_.push_back({readsAdded_, nT, nC});
  } else {
    progress_ << "Found " << nT << " transcripts in " << nC << " transcript combinations.\r";
  }
  growDimensions(M, nC, nT);
  // Taken before the append, when the entry count is the position where the new row will begin.
  const std::uint64_t rowStart = M.entries();
  M.appendRow(combination);
  // The row is in M by now, because filling may grow the table, which rehashes the rows of its
  // cells. Single transcripts have no cell; singles_ records them.
  if (cell != kNoCell) {
    slots_.fill(cell, {rowStart, tagOf(hash, combination.size()), k},
                [&M](const Slot& slot) { return hashNumbers(M.row(slot.number)); });
  }
  return k;
}

ReadCombinations CombinationCounter::finishReading(std::int32_t nT) {
  flush();
  // Free the index before the arrays of M are compacted, so the two never coexist.
  slots_.reset(0);
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<std::int32_t>().swap(singles_);
  CsrMatrix& M = counted_.M;
  M.rows = static_cast<std::int64_t>(counted_.counts.size());
  M.cols = nT;
  M.rowStart.shrink_to_fit();
  M.colIndex.shrink_to_fit();
  counted_.counts.shrink_to_fit();
  ReadCombinations done = std::move(counted_);
  // A moved-from struct keeps its read total, so a fresh one is assigned to start again from zero.
  counted_ = ReadCombinations();
  slots_.reset(kInitialSlots);
  readsAdded_ = 0;
  return done;
}

std::size_t CombinationCounter::indexBytes() const {
  std::size_t bytes = slots_.heapBytes() + singles_.capacity() * sizeof(std::int32_t) +
                      queue_.capacity() * sizeof(QueuedRead);
  for (const QueuedRead& read : queue_) bytes += read.longer.capacity() * sizeof(std::int32_t);
  return bytes;
}

void countHitRecords(HitsFile& file, std::string_view firstReadLine, TranscriptIndex& index,
                     CombinationCounter& counter, unsigned threads) {
  if (threads <= 1) {
    readHitRecords(file, firstReadLine, index, [&](std::span<const std::int32_t> combination) {
      counter.addRead(combination, index.size());
    });
    // Up to 32 reads are still in the ring when the input ends.
    counter.flush();
    return;
  }
  // A stretch's set is looked up once, at its first record; the rest only add to its count.
  std::vector<std::int32_t> numbers;
  readHitRecordsOnThreads(file, firstReadLine, index, threads, [&](const RecordStretch& stretch) {
    // Holds the combination number of each set in this stretch, -1 until its first record. Records
    // 0, 1, 0 make two lookups and one plain addition.
    numbers.assign(stretch.sets(), -1);
    for (const std::int32_t s : stretch.records) {
      std::int32_t& k = numbers[static_cast<std::size_t>(s)];
      if (k >= 0) {
        counter.addReadOf(k);
      } else {
        k = counter.addCountedRead(stretch.set(s),
                                   stretch.transcriptsAt[static_cast<std::size_t>(s)]);
      }
    }
  });
  counter.flush();
}

std::vector<std::int32_t> combinationSizes(const CsrMatrix& M) {
  // Sized by the nominal row count, which can exceed the filled rows before trimming; the surplus
  // stays 0.
  std::vector<std::int32_t> sizes(static_cast<std::size_t>(M.rows), 0);
  for (std::int64_t k = 0; k < M.filledRows(); ++k) {
    sizes[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(M.row(k).size());
  }
  return sizes;
}

std::vector<double> scaledLengths(const TranscriptCatalogue& catalogue,
                                  const TranscriptIndex& index, std::int32_t totalReads) {
  std::vector<double> lengths(static_cast<std::size_t>(index.size()));
  for (std::int32_t t = 0; t < index.size(); ++t) {
    const std::int32_t length = transcriptLength(catalogue, index, t);
    // Both factors become doubles first, as their int32 product could overflow. Length 2000 with 5
    // million reads gives 10.
    const double scaled = static_cast<double>(length) * static_cast<double>(totalReads) / 1e9;
    lengths[static_cast<std::size_t>(t)] = scaled;
    // An exact test is enough: with at least one read, a nonzero length gives at least 1e-9 in
    // magnitude.
    if (scaled == 0.0) {
      throw InputError("Error: transcript '" + index.id(t) +
                       "' has hits but not found in @TranscriptMetaData header section.\n");
    }
    // A negative length would give negative rates and NaN estimates later on.
    if (length < 0) {
      throw InputError("Error: transcript '" + index.id(t) + "' has length " +
                       std::to_string(length) +
                       " in @TranscriptMetaData header section; its length must be positive.\n");
    }
  }
  return lengths;
}

}  // namespace talvo
