#include "input/transcript_index.hpp"

#include "common/error.hpp"
#include "input/hash.hpp"

namespace talvo {
namespace {

constexpr std::size_t kInitialSlots = 64;

std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

TranscriptIndex::TranscriptIndex(std::int32_t maxSize) : maxSize_(maxSize), slots_(kInitialSlots) {}

std::size_t TranscriptIndex::probe(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.number < 0) return s;
    if (slot.tag == tag && ids_[static_cast<std::size_t>(slot.number)] == id) return s;
  }
}

std::int32_t TranscriptIndex::find(std::string_view id) const {
  return slots_[probe(id, hashBytes(id))].number;
}

std::int32_t TranscriptIndex::findOrAdd(std::string_view id) {
  const std::uint64_t hash = hashBytes(id);
  Slot& slot = slots_[probe(id, hash)];
  if (slot.number >= 0) return slot.number;
  if (size() == maxSize_) {
    throw InputError("Error: the hits file names more than " + std::to_string(maxSize_) +
                     " distinct transcripts.\n");
  }
  const std::int32_t number = size();
  slot = {tagOf(hash), number};
  ids_.emplace_back(id);
  hashes_.push_back(hash);
  if (2 * ids_.size() > slots_.size()) grow();
  return number;
}

void TranscriptIndex::grow() {
  std::vector<Slot> larger(2 * slots_.size());
  const std::size_t mask = larger.size() - 1;
  for (std::size_t t = 0; t < hashes_.size(); ++t) {
    std::size_t s = hashes_[t] & mask;
    while (larger[s].number >= 0) s = (s + 1) & mask;
    larger[s] = {tagOf(hashes_[t]), static_cast<std::int32_t>(t)};
  }
  slots_.swap(larger);
}

std::size_t TranscriptIndex::heapBytes() const {
  std::size_t bytes = ids_.capacity() * sizeof(std::string) +
                      hashes_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(Slot);
  const std::size_t inlineCapacity = std::string().capacity();
  for (const std::string& id : ids_) {
    if (id.capacity() > inlineCapacity) bytes += id.capacity() + 1;
  }
  return bytes;
}

}  // namespace talvo
