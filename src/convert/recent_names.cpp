/*
 * Answers whether a name was inserted recently, and stores it if not. The caller computes the hash
 * once with hashOf and passes that same value to prefetch, which is optional, and to insert. Since
 * insert probes both generations before it writes, add can skip the duplicate check and only needs
 * the free slot that rotating full generations guarantees.
 */
#include "convert/recent_names.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>

namespace talvo::convert {

RecentNames::RecentNames(std::int32_t generationSize)
    : generationSize_(std::max(generationSize, 1)) {
  // At most half of the slots are used, so probe runs stay short.
  const std::uint64_t slots = std::bit_ceil(static_cast<std::uint64_t>(generationSize_) * 2);
  // A power of two lets the mask act as a modulo: a size of 3 gives 8 slots and mask 7.
  slotMask_ = slots - 1;
  current_.slots.assign(slots, 0);
  previous_.slots.assign(slots, 0);
}

std::uint64_t RecentNames::hashOf(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

bool RecentNames::holds(const Generation& generation, std::uint64_t hash,
                        std::string_view name) const {
  const std::uint64_t tag = hash & ~std::uint64_t{0xffffffff};
  for (std::uint64_t slot = hash & slotMask_;; slot = (slot + 1) & slotMask_) {
    const std::uint64_t stored = generation.slots[slot];
    // At least half of the slots stay empty, so the probe for an absent name ends here.
    if (stored == 0) return false;
    if ((stored & ~std::uint64_t{0xffffffff}) != tag) continue;
    const std::size_t offset = (stored & 0xffffffff) - 1;
    if (std::string_view(generation.arena.data() + offset) == name) return true;
  }
}

void RecentNames::add(Generation& generation, std::uint64_t hash, std::string_view name) {
  std::uint64_t slot = hash & slotMask_;
  while (generation.slots[slot] != 0) slot = (slot + 1) & slotMask_;
  // Counting from one keeps the first slot nonzero even when the upper half of the hash is 0.
  const std::uint64_t offsetPlusOne = generation.arena.size() + 1;
  generation.slots[slot] = (hash & ~std::uint64_t{0xffffffff}) | offsetPlusOne;
  generation.arena.append(name);
  generation.arena.push_back('\0');
  ++generation.count;
}

void RecentNames::prefetch(std::uint64_t hash) const {
  const std::uint64_t slot = hash & slotMask_;
  __builtin_prefetch(current_.slots.data() + slot);
  __builtin_prefetch(previous_.slots.data() + slot);
}

bool RecentNames::insert(std::string_view name, std::uint64_t hash) {
  if (holds(current_, hash, name) || holds(previous_, hash, name)) return false;
  if (current_.count == generationSize_) {
    // The swap reuses both sets of buffers. With a size of 2, inserting A to E forgets A and B at
    // E.
    std::swap(current_, previous_);
    std::fill(current_.slots.begin(), current_.slots.end(), 0);
    current_.arena.clear();
    current_.count = 0;
  }
  add(current_, hash, name);
  return true;
}

}  // namespace talvo::convert
