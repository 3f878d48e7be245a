#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace talvo {

/// The final mixing step of MurmurHash3: spreads every input bit over the whole word.
inline std::uint64_t mixBits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

/// A fast hash of a short byte string, eight bytes at a time, for the id look-ups.
inline std::uint64_t hashBytes(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9fb21c651e98df25ULL;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i)
    tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return mixBits((h ^ tail) * kMultiplier);
}

/// A hash of a list of transcript numbers, for the combination look-ups.
inline std::uint64_t hashNumbers(std::span<const std::int32_t> numbers) {
  constexpr std::uint64_t kMultiplier = 0x9fb21c651e98df25ULL;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ numbers.size();
  for (std::int32_t number : numbers) {
    h = (h ^ static_cast<std::uint32_t>(number)) * kMultiplier;
    h ^= h >> 29;
  }
  return mixBits(h);
}

}  // namespace talvo
