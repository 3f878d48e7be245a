#include "input/combinations.hpp"

#include <algorithm>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "input/hash.hpp"

namespace talvo {
namespace {

constexpr std::size_t kInitialSlots = 64;

std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

/// Only the dimension that is too small doubles: to twice nC rows, to twice nT columns.
void growDimensions(CsrMatrix& M, std::int64_t nC, std::int64_t nT) {
  if (nC > M.rows) M.rows = 2 * nC;
  if (nT > M.cols) M.cols = 2 * nT;
}

}  // namespace

CombinationCounter::CombinationCounter(std::ostream& progress, std::int32_t maxReads)
    : progress_(progress), maxReads_(maxReads), slots_(kInitialSlots) {}

std::size_t CombinationCounter::probe(std::span<const std::int32_t> combination,
                                      std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.number < 0) return s;
    if (slot.tag == tag && std::ranges::equal(counted_.M.row(slot.number), combination)) return s;
  }
}

void CombinationCounter::addRead(std::span<const std::int32_t> combination, std::int32_t nT) {
  if (counted_.totalReads == maxReads_) {
    throw InputError("Error: the hits file holds more than " + std::to_string(maxReads_) +
                     " reads.\n");
  }
  const std::uint64_t hash = hashNumbers(combination);
  const std::size_t cell = probe(combination, hash);
  std::int32_t k = slots_[cell].number;
  if (k < 0) k = addCombination(combination, nT, cell, hash);
  ++counted_.counts[static_cast<std::size_t>(k)];
  ++counted_.totalReads;
}

std::int32_t CombinationCounter::addCombination(std::span<const std::int32_t> combination,
                                                std::int32_t nT, std::size_t cell,
                                                std::uint64_t hash) {
  const std::int32_t k = nC();
  slots_[cell] = {tagOf(hash), k};
  counted_.counts.push_back(0);
  progress_ << "Found " << nT << " transcripts in " << nC() << " transcript combinations.\r";
  growDimensions(counted_.M, nC(), nT);
  counted_.M.appendRow(combination);
  if (2 * counted_.counts.size() > slots_.size()) growIndex();
  return k;
}

void CombinationCounter::growIndex() {
  std::vector<Slot> larger(2 * slots_.size());
  const std::size_t mask = larger.size() - 1;
  for (std::int32_t k = 0; k < nC(); ++k) {
    const std::uint64_t hash = hashNumbers(counted_.M.row(k));
    std::size_t s = hash & mask;
    while (larger[s].number >= 0) s = (s + 1) & mask;
    larger[s] = {tagOf(hash), k};
  }
  slots_.swap(larger);
}

ReadCombinations CombinationCounter::finishReading(std::int32_t nT) {
  // Free the index before the arrays of M are compacted, so the two never coexist.
  std::vector<Slot>().swap(slots_);
  CsrMatrix& M = counted_.M;
  M.rows = nC();
  M.cols = nT;
  M.rowStart.shrink_to_fit();
  M.colIndex.shrink_to_fit();
  counted_.counts.shrink_to_fit();
  ReadCombinations done = std::move(counted_);
  counted_ = ReadCombinations();
  slots_.assign(kInitialSlots, Slot());
  return done;
}

std::size_t CombinationCounter::indexBytes() const { return slots_.capacity() * sizeof(Slot); }

std::vector<std::int32_t> combinationSizes(const CsrMatrix& M) {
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
    const double scaled = static_cast<double>(length) * static_cast<double>(totalReads) / 1e9;
    lengths[static_cast<std::size_t>(t)] = scaled;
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
