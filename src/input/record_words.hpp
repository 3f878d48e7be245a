#pragma once

// What the two readers of hit records share: the word scan's white-space masks and hashes, the
// sort of a read's transcript numbers and the check of the end line.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/error.hpp"
#include "common/white_space.hpp"
#include "input/hash.hpp"

namespace talvo::records {

inline InputError malformed() { return InputError("Error. Malformed hits file.\n"); }

/// The records end, at the end of the data, without the end line that the header announced.
inline InputError endLineMissing() {
  return InputError(
      "Error reading hits file: it ends before the end line that its header announces; the "
      "program that wrote it stopped early.\n");
}

/// Bytes past the end of the data that the buffer always holds, so that a scan can load 64
/// bytes at a time anywhere before the end.
constexpr std::size_t kPadding = 64;

/// Bit i is set when byte i of the 64 bytes at `p` is white space. Scanning words by these masks
/// makes the input phase a fifth faster than testing byte by byte (bench/input_bench).
inline std::uint64_t whiteSpaceMask(const char* p) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8('\r' - '\t');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // \t to \r: the byte minus '\t' is at most 4 as an unsigned number.
    const __m128i offset = _mm_sub_epi8(bytes, tab);
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(offset, four), offset);
    const __m128i space = _mm_or_si128(control, _mm_cmpeq_epi8(bytes, blank));
    mask |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(space))} << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= std::uint64_t{isWhiteSpace(p[i])} << i;
  return mask;
#endif
}

/// hashBytes of the `n` bytes at `p`, which may be read up to eight bytes past their end.
inline std::uint64_t hashWord(const char* p, std::size_t n) {
  if constexpr (std::endian::native != std::endian::little) return hashBytes({p, n});
  const std::size_t length = n;
  std::uint64_t h = kHashSeed;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = hashChunk(h, chunk);
  }
  std::uint64_t tail = 0;
  if (n > 0) {
    std::memcpy(&tail, p, 8);
    tail &= ~std::uint64_t{0} >> (64 - 8 * n);
  }
  return hashFinish(h, tail, length);
}

/// Sorts a read's short list of transcript numbers.
inline void sortNumbers(std::span<std::int32_t> numbers) {
  if (numbers.size() > 16) {
    std::sort(numbers.begin(), numbers.end());
    return;
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    const std::int32_t value = numbers[i];
    std::size_t j = i;
    for (; j > 0 && numbers[j - 1] > value; --j) numbers[j] = numbers[j - 1];
    numbers[j] = value;
  }
}

/// Checks the words after the end line's first word: the number of records, then nothing.
class EndLineCheck {
 public:
  explicit EndLineCheck(std::uint64_t records) : records_(records) {}
  void take(std::string_view word) {
    if (seen_ > 0) throw malformed();  // words after the end line
    ++seen_;
    if (word != std::to_string(records_)) {
      throw InputError("Error reading hits file: its end line gives '" + std::string(word) +
                       "' as the number of records, but " + std::to_string(records_) +
                       " come before it.\n");
    }
  }
  void finish() const {
    if (seen_ == 0) {
      throw InputError("Error reading hits file: its end line gives no number of records.\n");
    }
  }

 private:
  std::uint64_t records_;
  int seen_ = 0;
};

}  // namespace talvo::records
