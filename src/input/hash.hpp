#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace talvo {

constexpr std::uint64_t kHashSeed = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kHashMultiplier = 0x9fb21c651e98df25ULL;

/// One step of hashBytes: folds in the next eight bytes, read as a little-endian number.
inline std::uint64_t hashChunk(std::uint64_t h, std::uint64_t chunk) {
  h = (h ^ chunk) * kHashMultiplier;
  return h ^ (h >> 29);
}

/// The last step of hashBytes: folds in the 0 to 7 bytes left (zero-padded) and the length,
/// and spreads the high bits of the product over the low ones, which index the tables.
inline std::uint64_t hashFinish(std::uint64_t h, std::uint64_t tail, std::size_t length) {
  h = ((h ^ tail) + length) * kHashMultiplier;
  return h ^ (h >> 32);
}

/// A fast hash of a short byte string, eight bytes at a time, for the id look-ups. The steps
/// are exposed so that a scanner can hash a word while it looks for its end.
inline std::uint64_t hashBytes(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = kHashSeed;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    if constexpr (std::endian::native == std::endian::big) chunk = __builtin_bswap64(chunk);
    h = hashChunk(h, chunk);
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) {
    tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return hashFinish(h, tail, text.size());
}

/// Whether two byte strings are equal; inline, as the ids compared are short.
inline bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++p, ++q, --n) {
    if (*p != *q) return false;
  }
  return true;
}

/// A hash of a list of transcript numbers, for the combination look-ups.
inline std::uint64_t hashNumbers(std::span<const std::int32_t> numbers) {
  std::uint64_t h = kHashSeed;
  for (std::int32_t number : numbers) h = hashChunk(h, static_cast<std::uint32_t>(number));
  return hashFinish(h, 0, numbers.size());
}

}  // namespace talvo
