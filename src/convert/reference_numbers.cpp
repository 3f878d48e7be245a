/*
 * Hashes each name into a table once, then looks names up by probing, comparing bytes only where
 * the stored hash halves agree.
 */
#include "convert/reference_numbers.hpp"

#include <bit>

namespace talvo::convert {

ReferenceNumbers::ReferenceNumbers(const std::vector<std::string>& names)
    : names_(names), table_(std::bit_ceil(2 * names.size() + 2)) {
  const auto hashOf = [this](const Cell& cell) { return hashBytes(names_[cell.number]); };
  for (std::size_t r = 0; r < names_.size(); ++r) {
    const std::uint64_t hash = hashBytes(names_[r]);
    const Cell cell{static_cast<std::int32_t>(r), static_cast<std::uint32_t>(hash >> 32)};
    // Matching nothing takes the probe to a free cell, so a repeated name lies behind its first
    // holder, which find meets first.
    table_.fill(table_.probe(hash, [](const Cell&) { return false; }), cell, hashOf);
  }
}

std::int32_t ReferenceNumbers::find(std::string_view name) const {
  const std::uint64_t hash = hashBytes(name);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  // A miss ends on a free cell, whose number is -1.
  return table_[table_.probe(hash,
                             [&](const Cell& cell) {
                               return cell.tag == tag && sameBytes(names_[cell.number], name);
                             })]
      .number;
}

}  // namespace talvo::convert
