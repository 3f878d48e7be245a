#pragma once

#include <algorithm>
#include <cstdint>

namespace talvo {

/// Items [begin, end) of one thread.
struct Block {
  std::int32_t begin;
  std::int32_t end;
};

/// Static block partition of n items over `threads` threads: block size n / threads, plus 1 when
/// the division leaves a remainder; thread i takes [i * size, min((i + 1) * size, n)), which is
/// empty for a thread whose first item would be n or more. Every parallel loop of the estimators
/// uses it, so that each thread's share, and with it each generator's stream, is fixed.
inline Block blockRange(std::int32_t n, std::int32_t threads, std::int32_t i) {
  const std::int64_t size = n / threads + (n % threads != 0 ? 1 : 0);
  const std::int64_t begin = std::min<std::int64_t>(i * size, n);
  const std::int64_t end = std::min<std::int64_t>((i + 1) * size, n);
  return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)};
}

}  // namespace talvo
