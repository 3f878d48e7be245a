#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/transcript_selection.hpp"
#include "input/hash.hpp"
#include "input/open_table.hpp"

namespace talvo::convert {

/// The reference number of each reference sequence name, for `parsePlainLine`: a hash table
/// over the names, which must be distinct.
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

/// Reads the fields that the selection needs from one SAM line (without its line feed) of the
/// plainest form that mappers write: a read name, decimal numbers in plain ranges, references
/// named in the header, a CIGAR string that the sequence matches, and tags of types A, i and Z
/// only, each once. Such a line is one that htslib parses too, to the same fields. Returns
/// false for a line of any other form, which htslib then parses: talvo-hits accepts and rejects
/// the very lines htslib does.
/// `lastReference` is a reference number to try before the lookup (-1: none); a line that is
/// read sets it to the line's reference.
bool parsePlainLine(std::string_view line, const ReferenceNumbers& references,
                    std::string_view& name, AlignmentRecord& record, std::int32_t& lastReference);
/// The same without a number to try first.
inline bool parsePlainLine(std::string_view line, const ReferenceNumbers& references,
                           std::string_view& name, AlignmentRecord& record) {
  std::int32_t none = -1;
  return parsePlainLine(line, references, name, record, none);
}

}  // namespace talvo::convert
