#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvo {

/// An open-addressing hash table with linear probing: a power-of-two number of cells, doubled
/// when more than `kMaxTenths` tenths of them are filled. A `Cell` has a member `number`, negative
/// in a free cell; the rest of it (a tag, the key or where the key is kept) is the owner's, who
/// tells whether a cell holds a key (probe) and gives a filled cell's hash when the table grows.
template <class Cell, std::size_t kMaxTenths>
class OpenTable {
 public:
  explicit OpenTable(std::size_t cells) : cells_(cells) {}

  /// The cell where the look-up of `hash` starts, and the cell after `at`.
  std::size_t home(std::uint64_t hash) const { return hash & (cells_.size() - 1); }
  std::size_t next(std::size_t at) const { return (at + 1) & (cells_.size() - 1); }

  /// The first cell from home(hash) on that is free or for which `holds(cell)` is true.
  template <class Holds>
  [[gnu::always_inline]] std::size_t probe(std::uint64_t hash, const Holds& holds) const {
    const std::size_t mask = cells_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Cell& cell = cells_[at];
      if (cell.number < 0 || holds(cell)) return at;
    }
  }

  /// Starts loading the cell where the look-up of `hash` starts.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&cells_[home(hash)]); }

  const Cell& operator[](std::size_t at) const { return cells_[at]; }

  /// Puts `cell` into the free cell `at` that probe found; when that fills the table past its
  /// load, doubles it and places every filled cell anew from home(hashOf(cell)).
  template <class HashOf>
  void fill(std::size_t at, const Cell& cell, const HashOf& hashOf) {
    cells_[at] = cell;
    if (10 * ++filled_ > kMaxTenths * cells_.size()) grow(hashOf);
  }

  /// Empties the table to `cells` free cells; 0 frees its memory (no look-up until the next).
  void reset(std::size_t cells) {
    std::vector<Cell>(cells).swap(cells_);
    filled_ = 0;
  }

  /// Frees every cell and keeps their number and memory, for a table refilled again and again.
  void clear() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
    filled_ = 0;
  }

  /// Bytes of heap memory held by the cells.
  std::size_t heapBytes() const { return cells_.capacity() * sizeof(Cell); }

 private:
  template <class HashOf>
  void grow(const HashOf& hashOf) {
    std::vector<Cell> larger(2 * cells_.size());
    const std::size_t mask = larger.size() - 1;
    for (const Cell& cell : cells_) {
      if (cell.number < 0) continue;
      std::size_t at = hashOf(cell) & mask;
      while (larger[at].number >= 0) at = (at + 1) & mask;
      larger[at] = cell;
    }
    cells_.swap(larger);
  }

  std::vector<Cell> cells_;
  std::size_t filled_ = 0;
};

}  // namespace talvo
