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
  explicit RecentNames(int32_t generationSize = 65536);

  /// True when `name` is one of the remembered names.
  bool contains(std::string_view name) const;
  /// Remembers `name`.
  void add(std::string_view name);

 private:
  /// Names in an arena and an open-addressing table of (hash, arena offset) slots.
  struct Generation {
    std::vector<uint64_t> hashes;  // 0 marks an empty slot
    std::vector<uint32_t> offsets;
    std::string arena;  // the names, each followed by a NUL
    int32_t count = 0;
  };

  bool holds(const Generation& generation, uint64_t hash, std::string_view name) const;
  void insert(Generation& generation, uint64_t hash, std::string_view name);
  static uint64_t hashOf(std::string_view name);

  int32_t generationSize_;
  uint64_t slotMask_;
  Generation current_, previous_;
};

}  // namespace talvo::convert
