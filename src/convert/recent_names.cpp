#include "convert/recent_names.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace talvo::convert {

RecentNames::RecentNames(int32_t generationSize) : generationSize_(std::max(generationSize, 1)) {
  // At most half of the slots are used, so probe runs stay short.
  const uint64_t slots = std::bit_ceil(static_cast<uint64_t>(generationSize_) * 2);
  slotMask_ = slots - 1;
  for (Generation* g : {&current_, &previous_}) {
    g->hashes.assign(slots, 0);
    g->offsets.assign(slots, 0);
  }
}

uint64_t RecentNames::hashOf(std::string_view name) {
  const uint64_t hash = std::hash<std::string_view>{}(name);
  return hash == 0 ? 1 : hash;
}

bool RecentNames::holds(const Generation& generation, uint64_t hash,
                        std::string_view name) const {
  for (uint64_t slot = hash & slotMask_;; slot = (slot + 1) & slotMask_) {
    const uint64_t stored = generation.hashes[slot];
    if (stored == 0) return false;
    if (stored != hash) continue;
    if (std::string_view(generation.arena.data() + generation.offsets[slot]) == name) return true;
  }
}

void RecentNames::insert(Generation& generation, uint64_t hash, std::string_view name) {
  uint64_t slot = hash & slotMask_;
  while (generation.hashes[slot] != 0) slot = (slot + 1) & slotMask_;
  generation.hashes[slot] = hash;
  generation.offsets[slot] = static_cast<uint32_t>(generation.arena.size());
  generation.arena.append(name);
  generation.arena.push_back('\0');
  ++generation.count;
}

bool RecentNames::contains(std::string_view name) const {
  const uint64_t hash = hashOf(name);
  return holds(current_, hash, name) || holds(previous_, hash, name);
}

void RecentNames::add(std::string_view name) {
  if (current_.count == generationSize_) {
    std::swap(current_, previous_);
    std::fill(current_.hashes.begin(), current_.hashes.end(), 0);
    current_.arena.clear();
    current_.count = 0;
  }
  insert(current_, hashOf(name), name);
}

}  // namespace talvo::convert
