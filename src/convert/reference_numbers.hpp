#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/hash.hpp"
#include "input/open_table.hpp"

namespace talvo::convert {

/// The reference number of each reference sequence name: a hash table over the names. Of two
/// references of one name, find gives the first.
class ReferenceNumbers {
 public:
  explicit ReferenceNumbers(const std::vector<std::string>& names);
  /// The number of `name`; -1 when no reference has it.
  std::int32_t find(std::string_view name) const;
  /// Whether `number` is that of a reference named `name`.
  bool holds(std::int32_t number, std::string_view name) const {
    return number >= 0 && static_cast<std::size_t>(number) < names_.size() &&
           sameBytes(names_[static_cast<std::size_t>(number)], name);
  }

 private:
  struct Cell {
    std::int32_t number = -1;  // the reference number; -1: free
    std::uint32_t tag = 0;     // the high half of its name's hash, which settles most misses
  };
  std::vector<std::string> names_;
  // At most half full: it has room for every name from the start and never grows.
  OpenTable<Cell, 5> table_;
};

}  // namespace talvo::convert
