#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::convert {

/// Remembers the names of the last reads, in memory that does not grow with the input, to find
/// a read whose records are not all together. Names are kept in two generations of
/// `generationSize` names each: when the current one is full, it becomes the previous one and
/// the oldest is forgotten, so every name is remembered for at least the next
/// `generationSize` reads.
class RecentNames {
 public:
  explicit RecentNames(std::int32_t generationSize = 32768);

  /// The hash of `name` that `prefetch` and `insert` take.
  static std::uint64_t hashOf(std::string_view name);
  /// Asks the processor to load the table slots of a name with hash `hash`, so that a later
  /// `insert` finds them in the cache.
  void prefetch(std::uint64_t hash) const;
  /// Remembers `name`, whose hash is `hash`. Returns false, and changes nothing, when `name`
  /// is remembered already.
  bool insert(std::string_view name, std::uint64_t hash);

 private:
  /// Names in an arena and an open-addressing table whose slots hold the upper half of a
  /// name's hash and one more than its arena offset (0 marks an empty slot): small enough to
  /// stay in the processor's cache.
  struct Generation {
    std::vector<std::uint64_t> slots;
    std::string arena;  // the names, each followed by a NUL
    std::int32_t count = 0;
  };

  bool holds(const Generation& generation, std::uint64_t hash, std::string_view name) const;
  void add(Generation& generation, std::uint64_t hash, std::string_view name);

  std::int32_t generationSize_;
  std::uint64_t slotMask_;
  Generation current_, previous_;
};

}  // namespace talvo::convert
