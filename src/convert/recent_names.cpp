#include "convert/recent_names.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <utility>

namespace talvo::convert {
namespace {

std::uint32_t tagOf(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

/// Twice as many cells as a generation's names, so probe runs stay short.
std::size_t cellsFor(std::int32_t generationSize) {
  return std::bit_ceil(static_cast<std::size_t>(std::max(generationSize, 1)) * 2);
}

}  // namespace

RecentNames::RecentNames(std::int32_t generationSize)
    : generationSize_(std::max(generationSize, 1)),
      current_(cellsFor(generationSize)),
      previous_(cellsFor(generationSize)) {}

std::uint64_t RecentNames::hashOf(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

std::size_t RecentNames::Generation::probe(std::uint64_t hash, std::string_view name) const {
  const std::uint32_t tag = tagOf(hash);
  return table.probe(hash,
                     [&](const Cell& cell) { return cell.tag == tag && nameOf(cell) == name; });
}

void RecentNames::Generation::add(std::size_t at, std::uint64_t hash, std::string_view name) {
  const Cell cell{tagOf(hash), static_cast<std::int32_t>(arena.size())};
  arena.append(name);
  arena.push_back('\0');
  ++count;
  // The table has room for every name of a generation and never grows; the hash of a kept
  // name is computed again only if it did.
  table.fill(at, cell, [this](const Cell& kept) { return hashOf(nameOf(kept)); });
}

void RecentNames::prefetch(std::uint64_t hash) const {
  current_.table.prefetch(hash);
  previous_.table.prefetch(hash);
}

bool RecentNames::insert(std::string_view name, std::uint64_t hash) {
  std::size_t at = current_.probe(hash, name);
  if (current_.table[at].number >= 0) return false;
  if (previous_.table[previous_.probe(hash, name)].number >= 0) return false;
  if (current_.count == generationSize_) {
    std::swap(current_, previous_);
    current_.table.clear();
    current_.arena.clear();
    current_.count = 0;
    at = current_.probe(hash, name);
  }
  current_.add(at, hash, name);
  return true;
}

}  // namespace talvo::convert
