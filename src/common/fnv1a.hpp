#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

/// The offset basis that starts a 64-bit FNV-1a hash.
inline constexpr std::uint64_t kFnv1aOffset = 0xcbf29ce484222325ULL;

/// Folds `size` bytes at `bytes` into the 64-bit FNV-1a hash `hash`, so that a hash can be built
/// from several pieces in turn.
inline std::uint64_t fnv1a(const void* bytes, std::size_t size,
                           std::uint64_t hash = kFnv1aOffset) noexcept {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * kPrime;
  return hash;
}

}  // namespace talvo
