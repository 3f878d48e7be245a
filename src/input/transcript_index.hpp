#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

/// Transcript numbering of the run: `TranscriptIndex` (id to number) and `TranscriptIds` (number
/// to id) in one. Numbers are 0, 1, 2, ... in order of first insertion; only ids seen in the hit
/// records are inserted. Look-ups hash the id; the map's order is never used.
class TranscriptIndex {
 public:
  /// The number of `id`, or -1 when it has none.
  std::int32_t find(std::string_view id) const;
  /// The number of `id`, giving it the next number (size()) when it has none yet.
  /// Throws InputError when the count would pass 2^31 - 1.
  std::int32_t findOrAdd(std::string_view id);

  /// nT: the number of numbered transcripts.
  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  /// `TranscriptIds`: the id of transcript number t.
  const std::string& id(std::int32_t t) const { return ids_[static_cast<std::size_t>(t)]; }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  void grow();

  std::vector<std::string> ids_;
  std::vector<std::uint64_t> hashes_;  // hash of ids_[t], kept so that growing never rehashes text
  std::vector<std::int32_t> slots_;    // open addressing, linear probing; -1 marks a free slot
};

}  // namespace talvo
