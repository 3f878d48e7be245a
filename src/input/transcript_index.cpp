/*
 * Numbers transcript ids in order of first insertion and finds them again through a hash table. A
 * look-up compares the tag in a cell first, then the text, which lies in the cell itself for a
 * short id and in a shared pool for a long one. Adding an id extends several arrays that share the
 * transcript number as their index, and then fills the free cell where the look-up ended.
 */
#include "input/transcript_index.hpp"

#include <cstring>

#include "common/error.hpp"
#include "input/hash.hpp"

namespace talvo {
namespace {

constexpr std::size_t kInitialSlots = 64;

/// The upper half of the hash, as probe() takes it.
std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

TranscriptIndex::TranscriptIndex(std::int32_t maxSize) : maxSize_(maxSize), slots_(kInitialSlots) {}

bool TranscriptIndex::holdsPooled(const Slot& slot, std::string_view id) const {
  // For a pooled id the cell's text bytes hold an offset, written by makeSlot. Lengths in the pool
  // may lie at unaligned addresses, hence memcpy.
  std::uint64_t offset, length;
  std::memcpy(&offset, slot.text, sizeof offset);
  std::memcpy(&length, pool_.data() + offset, sizeof length);
  return sameBytes({pool_.data() + offset + sizeof length, length}, id);
}

std::int32_t TranscriptIndex::find(std::string_view id) const {
  // A failed search ends at a free cell, whose number is -1.
  return slots_[probe(id, hashBytes(id))].number;
}

std::int32_t TranscriptIndex::findOrAdd(std::string_view id) {
  return findOrAdd(id, hashBytes(id));
}

std::int32_t TranscriptIndex::add(std::string_view id, std::uint64_t hash, std::size_t cell) {
  // Checked before anything is appended, so a refused id leaves the numbering unchanged.
  if (size() == maxSize_) {
    throw InputError("Error: the hits file names more than " + std::to_string(maxSize_) +
                     " distinct transcripts.\n");
  }
  const std::int32_t t = size();
  ids_.emplace_back(id);
  hashes_.push_back(hash);
  // A placeholder for short ids, which keeps pooledAt_ indexed by transcript number.
  pooledAt_.push_back(0);
  if (id.size() > kInlineLength) {
    // An offset stays valid when pool_ reallocates, as a pointer would not. An id of 30 bytes
    // takes 38 here, so if it is the first, the next long id starts at 38.
    pooledAt_.back() = pool_.size();
    const std::uint64_t length = id.size();
    pool_.insert(pool_.end(), reinterpret_cast<const char*>(&length),
                 reinterpret_cast<const char*>(&length) + sizeof length);
    pool_.insert(pool_.end(), id.begin(), id.end());
  }
  // Growing takes each id's hash from hashes_, never from its text.
  slots_.fill(cell, makeSlot(t, hash),
              [this](const Slot& slot) { return hashes_[static_cast<std::size_t>(slot.number)]; });
  return t;
}

TranscriptIndex::Slot TranscriptIndex::makeSlot(std::int32_t t, std::uint64_t hash) const {
  const std::string& id = ids_[static_cast<std::size_t>(t)];
  Slot slot;
  slot.tag = tagOf(hash);
  slot.number = t;
  if (id.size() <= kInlineLength) {
    std::memcpy(slot.text, id.data(), id.size());
    slot.length = static_cast<std::uint16_t>(id.size());
  } else {
    std::memcpy(slot.text, &pooledAt_[static_cast<std::size_t>(t)], sizeof(std::uint64_t));
    slot.length = kPooled;
  }
  return slot;
}

std::size_t TranscriptIndex::heapBytes() const {
  std::size_t bytes = ids_.capacity() * sizeof(std::string) +
                      (hashes_.capacity() + pooledAt_.capacity()) * sizeof(std::uint64_t) +
                      pool_.capacity() + slots_.heapBytes();
  // A string no larger than this keeps its text inside the object, which the capacity of ids_
  // already counts; a larger one has a heap block with one more byte for the terminator.
  const std::size_t inlineCapacity = std::string().capacity();
  for (const std::string& id : ids_) {
    if (id.capacity() > inlineCapacity) bytes += id.capacity() + 1;
  }
  return bytes;
}

}  // namespace talvo
