#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/open_table.hpp"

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
  /// A name's cell: the upper half of its hash and its offset in the arena (-1: free). Eight
  /// bytes, so that a generation's table stays in the processor's cache.
  struct Cell {
    std::uint32_t tag = 0;
    std::int32_t number = -1;
  };
  /// Names in an arena and a table of cells at most half full, which never grows: it has
  /// twice as many cells as a generation has names.
  struct Generation {
    explicit Generation(std::size_t cells) : table(cells) {}
    OpenTable<Cell, 5> table;
    std::string arena;  // the names, each followed by a NUL
    std::int32_t count = 0;

    std::string_view nameOf(const Cell& cell) const { return arena.data() + cell.number; }
    /// The cell that holds `name`, or the free cell where it belongs.
    std::size_t probe(std::uint64_t hash, std::string_view name) const;
    void add(std::size_t at, std::uint64_t hash, std::string_view name);
  };

  std::int32_t generationSize_;
  Generation current_, previous_;
};

}  // namespace talvo::convert
