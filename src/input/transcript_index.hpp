#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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

  /// nT: the number of numbered transcripts.
  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  /// `TranscriptIds`: the id of transcript number t.
  const std::string& id(std::int32_t t) const { return ids_[static_cast<std::size_t>(t)]; }
  const std::vector<std::string>& ids() const { return ids_; }

  /// Bytes of heap memory held by the ids and the hash table.
  std::size_t heapBytes() const;

 private:
  /// One cell of the open-addressing table: a transcript number (-1 when free) and the upper
  /// half of its id's hash, so that most mismatches are settled without touching the id.
  struct Slot {
    std::uint32_t tag = 0;
    std::int32_t number = -1;
  };

  /// The cell that holds `id`, or the free cell where it belongs.
  std::size_t probe(std::string_view id, std::uint64_t hash) const;
  void grow();

  std::int32_t maxSize_;
  std::vector<std::string> ids_;
  std::vector<std::uint64_t> hashes_;  // hash of ids_[t], kept so that growing never rehashes text
  std::vector<Slot> slots_;            // linear probing, at most half full, size a power of two
};

}  // namespace talvo
