#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "input/hash.hpp"
#include "input/open_table.hpp"

namespace talvo {

/// Transcript numbering of the run: `TranscriptIndex` (id to number) and `TranscriptIds` (number
/// to id) in one. Numbers are 0, 1, 2, ... in order of first insertion; only ids seen in the hit
/// records are inserted. Look-ups hash the id; the map's order is never used.
class TranscriptIndex {
 public:
  /// An empty numbering that refuses to number more than `maxSize` ids.
  explicit TranscriptIndex(std::int32_t maxSize = std::numeric_limits<std::int32_t>::max());

  /// The number of `id`, or -1 when it has none.
  std::int32_t find(std::string_view id) const;
  /// The number of `id`, giving it the next number (size()) when it has none yet.
  /// Throws InputError when the count would pass `maxSize` (2^31 - 1 by default).
  std::int32_t findOrAdd(std::string_view id);
  /// The same, given `hash` = hashBytes(id) computed beforehand.
  std::int32_t findOrAdd(std::string_view id, std::uint64_t hash) {
    const std::size_t cell = probe(id, hash);
    return slots_[cell].number >= 0 ? slots_[cell].number : add(id, hash, cell);
  }
  /// Starts loading the table cell where the id of `hash` is looked up first, so that a batch
  /// of look-ups waits for memory once rather than once per id.
  void prefetch(std::uint64_t hash) const { slots_.prefetch(hash); }

  /// nT: the number of numbered transcripts.
  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  /// `TranscriptIds`: the id of transcript number t.
  const std::string& id(std::int32_t t) const { return ids_[static_cast<std::size_t>(t)]; }
  const std::vector<std::string>& ids() const { return ids_; }

  /// Bytes of heap memory held by the ids and the hash table.
  std::size_t heapBytes() const;

 private:
  static constexpr std::size_t kInlineLength = 22;
  static constexpr std::uint16_t kPooled = 0xffff;

  /// One cell of the open-addressing table, half a cache line: a transcript number (-1 when
  /// free), the upper half of its id's hash, and the id itself when it is short (as most ids
  /// are), so that a look-up reads one cache line (comparing with ids_ instead makes the input
  /// phase a seventh to a quarter slower). A longer id is kept in `pool_` and the cell holds its
  /// offset there instead.
  struct alignas(32) Slot {
    char text[kInlineLength] = {};
    std::uint16_t length = 0;  // the id's length, or kPooled
    std::uint32_t tag = 0;
    std::int32_t number = -1;
  };

  /// The cell that holds `id`, or the free cell where it belongs.
  std::size_t probe(std::string_view id, std::uint64_t hash) const {
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32);
    return slots_.probe(hash, [&](const Slot& slot) { return slot.tag == tag && holds(slot, id); });
  }
  /// Whether `slot` holds `id` (its tag already matched).
  bool holds(const Slot& slot, std::string_view id) const {
    if (slot.length == kPooled) return holdsPooled(slot, id);
    return slot.length == id.size() && sameBytes({slot.text, slot.length}, id);
  }
  bool holdsPooled(const Slot& slot, std::string_view id) const;
  /// Numbers `id`, which belongs in the free `cell`.
  std::int32_t add(std::string_view id, std::uint64_t hash, std::size_t cell);
  /// A cell for transcript number t.
  Slot makeSlot(std::int32_t t, std::uint64_t hash) const;

  std::int32_t maxSize_;
  std::vector<std::string> ids_;
  std::vector<std::uint64_t> hashes_;  // hash of ids_[t], kept so that growing never rehashes text
  std::vector<std::uint64_t> pooledAt_;  // where a long ids_[t] starts in pool_
  std::vector<char> pool_;               // the long ids, each as its 64-bit length and its bytes
  // At most half full.
  OpenTable<Slot, 5> slots_;
};

}  // namespace talvo
