#include "convert/plain_sam_line.hpp"

#include <htslib/sam.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace talvo::convert {
namespace {

// Positions, lengths and CIGAR operations of a plain line stay well below every limit of htslib.
constexpr std::int64_t kMaxPosition = std::int64_t{1} << 28;
constexpr std::int64_t kMaxOperation = std::int64_t{1} << 20;
constexpr std::size_t kMaxNameLength = 250;
constexpr int kMaxOperations = 255;
constexpr int kMaxTags = 64;

/// A set of bytes as a table to look them up in.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(const char* members) {
  ByteSet set{};
  for (const char* c = members; *c != '\0'; ++c) set[static_cast<unsigned char>(*c)] = true;
  return set;
}
constexpr ByteSet kSequence = byteSet("ACGTNacgtn=*");
constexpr ByteSet kVisible = [] {
  ByteSet set{};
  for (int c = '!'; c <= '~'; ++c) set[c] = true;
  return set;
}();
constexpr ByteSet kOnRead = byteSet("MIS=X");
constexpr ByteSet kOnReference = byteSet("MDN=X");

bool holds(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isVisible(char c) { return c >= '!' && c <= '~'; }

/// Sixteen bytes at a time, where they are read as one vector.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

/// Whether every lane of `lanes` (each all ones or zero) is set.
bool allSet(Bytes16 lanes) {
  std::uint64_t half[2];
  std::memcpy(half, &lanes, sizeof half);
  return (half[0] & half[1]) == ~std::uint64_t{0};
}

/// The lanes of `v` that hold a byte of kSequence: a letter of ACGTN in either case, '=' or '*'.
Bytes16 sequenceLanes(Bytes16 v) {
  // Setting bit 5 maps exactly the two cases of each letter onto its small one.
  const Bytes16 small = v | 0x20;
  return reinterpret_cast<Bytes16>((small == 'a') | (small == 'c') | (small == 'g') |
                                   (small == 't') | (small == 'n') | (v == '=') | (v == '*'));
}

/// The lanes of `v` that hold a byte of kVisible, '!' to '~'.
Bytes16 visibleLanes(Bytes16 v) { return reinterpret_cast<Bytes16>((v - '!') < ('~' - '!' + 1)); }

/// The first tab of [at, end), or end. Sixteen bytes at a time, where they are stored as one
/// vector's lanes in order (little-endian), so that a field's length costs no branch per byte.
[[gnu::always_inline]] inline const char* findTab(const char* at, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 16) {
      Bytes16 v;
      std::memcpy(&v, at, sizeof v);
      const auto tabs = reinterpret_cast<Bytes16>(v == '\t');
      std::uint64_t half[2];
      std::memcpy(half, &tabs, sizeof half);
      if (half[0] != 0) return at + std::countr_zero(half[0]) / 8;
      if (half[1] != 0) return at + 8 + std::countr_zero(half[1]) / 8;
      at += 16;
    }
  }
  while (at < end && *at != '\t') ++at;
  return at;
}

/// The bytes at the start of a line whose tabs are found at once: the first fields of a mapper's
/// line, all but the sequence and what follows, lie within them.
constexpr std::size_t kTabWindow = 64;

/// Bit i set where p[i] is a tab, for the kTabWindow bytes from p; 0 bytes where the processor
/// has no instructions to find them at once.
std::size_t tabWindow(const char* p, std::uint64_t& tabs) {
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  tabs = 0;
  for (std::size_t i = 0; i < kTabWindow / 16; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
    tabs |= std::uint64_t{found} << (16 * i);
  }
  return kTabWindow;
#else
  (void)p;
  tabs = 0;
  return 0;
#endif
}

/// The fields of a line, cut at its tabs.
struct FieldCursor {
  FieldCursor(const char* begin, const char* lineEnd) : at(begin), end(lineEnd), window(begin) {
    if (static_cast<std::size_t>(end - begin) >= kTabWindow) windowSize = tabWindow(begin, tabs);
  }

  const char* at;
  const char* end;
  bool done = false;  // the last field was read

  /// The next field; false after the last.
  bool next(std::string_view& field) {
    if (done) return false;
    const char* const start = at;
    const auto offset = static_cast<std::size_t>(at - window);
    if (offset < windowSize) {
      const std::uint64_t ahead = tabs >> offset;
      at = ahead != 0 ? at + std::countr_zero(ahead) : findTab(window + windowSize, end);
    } else {
      at = findTab(at, end);
    }
    return cut(start, field);
  }
  /// The next field when all its bytes are in `set`, whose lanes `lanesOf` tells sixteen bytes
  /// at a time; false otherwise.
  template <typename Lanes>
  bool nextIn(const ByteSet& set, const Lanes& lanesOf, std::string_view& field) {
    if (done) return false;
    const char* const start = at;
    while (end - at >= 16) {
      Bytes16 v;
      std::memcpy(&v, at, sizeof v);
      if (!allSet(lanesOf(v))) break;
      at += 16;
    }
    while (at < end && holds(set, *at)) ++at;
    return (at == end || *at == '\t') && cut(start, field);
  }

 private:
  const char* window;          // the start of the line
  std::size_t windowSize = 0;  // the bytes from `window` whose tabs `tabs` marks
  std::uint64_t tabs = 0;      // bit i: window[i] is a tab

  bool cut(const char* start, std::string_view& field) {
    field = std::string_view(start, at - start);
    if (at == end) {
      done = true;
    } else {
      ++at;  // the tab
    }
    return true;
  }
};

/// A decimal number of at most `limit`, without sign or leading zeros.
[[gnu::always_inline]] inline bool plainNumber(std::string_view field, std::int64_t limit,
                                               std::int64_t& value) {
  if (field.empty() || field.size() > 10 || (field[0] == '0' && field.size() > 1)) return false;
  value = 0;
  for (char c : field) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= limit;
}

/// A plain number with an optional minus sign (not before 0).
bool plainSigned(std::string_view field, std::int64_t limit, std::int64_t& value) {
  const bool negative = !field.empty() && field[0] == '-';
  if (!plainNumber(field.substr(negative ? 1 : 0), limit, value)) return false;
  if (negative && value == 0) return false;
  if (negative) value = -value;
  return true;
}

/// Operations of positive length, at most kMaxOperations, and the lengths they take of the
/// read and of the reference.
bool plainCigar(std::string_view field, std::int64_t& readLength, std::int64_t& referenceLength) {
  readLength = referenceLength = 0;
  int operations = 0;
  for (std::size_t i = 0; i < field.size();) {
    const std::size_t start = i;
    while (i < field.size() && isDigit(field[i])) ++i;
    std::int64_t length = 0;
    if (i == field.size() || !plainNumber(field.substr(start, i - start), kMaxOperation, length) ||
        length == 0 || ++operations > kMaxOperations) {
      return false;
    }
    const char operation = field[i++];
    const bool onRead = holds(kOnRead, operation);
    const bool onReference = holds(kOnReference, operation);
    if (!onRead && !onReference && operation != 'H' && operation != 'P') return false;
    readLength += onRead ? length : 0;
    referenceLength += onReference ? length : 0;
  }
  return operations > 0;
}

/// A sequence of the read's length, or "*"; its bytes are those of kSequence.
bool plainSequence(std::string_view field, std::int64_t readLength) {
  if (field == "*") return true;
  return static_cast<std::int64_t>(field.size()) == readLength &&
         field.find('*') == std::string_view::npos;
}

/// Qualities for each base of the sequence, or "*"; their bytes are visible ones.
bool plainQualities(std::string_view field, std::string_view sequence) {
  return field == "*" || (sequence != "*" && field.size() == sequence.size());
}

/// Tags of types A (one visible character), i (a plain number within 32 bits) and Z (printable
/// text), each name once, and no CG tag (which htslib reads as a CIGAR string). Sets `score` to
/// the value of an AS:i tag.
bool plainTags(FieldCursor& fields, bool& hasScore, std::int64_t& score) {
  char names[kMaxTags][2];
  int count = 0;
  std::string_view tag;
  while (fields.next(tag)) {
    if (tag.size() < 6 || !isLetter(tag[0]) || !(isLetter(tag[1]) || isDigit(tag[1])) ||
        tag[2] != ':' || tag[4] != ':' || (tag[0] == 'C' && tag[1] == 'G') || count == kMaxTags) {
      return false;
    }
    for (int t = 0; t < count; ++t)
      if (names[t][0] == tag[0] && names[t][1] == tag[1]) return false;
    names[count][0] = tag[0];
    names[count++][1] = tag[1];
    const std::string_view value = tag.substr(5);
    std::int64_t number = 0;
    switch (tag[3]) {
      case 'A':
        if (value.size() != 1 || !isVisible(value[0])) return false;
        break;
      case 'i':
        if (!plainSigned(value, std::numeric_limits<std::int32_t>::max(), number)) return false;
        if (tag[0] == 'A' && tag[1] == 'S') {
          hasScore = true;
          score = number;
        }
        break;
      case 'Z':
        if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= ' ' && c <= '~'; }))
          return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool plainName(std::string_view field) {
  return !field.empty() && field.size() <= kMaxNameLength && field != "*" &&
         std::all_of(field.begin(), field.end(), [](char c) { return isVisible(c) && c != '@'; });
}

}  // namespace

bool parsePlainLine(std::string_view line, const ReferenceNumbers& references,
                    std::string_view& name, AlignmentRecord& record, std::int32_t& lastReference) {
  FieldCursor fields(line.data(), line.data() + line.size());
  // Each field is set before it is read: left uninitialised, the array costs no stores.
  union Fields {
    Fields() {}
    std::string_view at[11];
  } fieldStore;
  std::string_view* const field = fieldStore.at;
  for (int f = 0; f < 9; ++f)
    if (!fields.next(field[f])) return false;
  if (!fields.nextIn(kSequence, sequenceLanes, field[9]) ||
      !fields.nextIn(kVisible, visibleLanes, field[10]))
    return false;
  std::int64_t flag = 0, position = 0, mapq = 0, matePosition = 0, templateLength = 0;
  std::int64_t readLength = 0, referenceLength = 0;
  // The mates of a pair, and the alignments of a read, often name the reference of the line
  // before them.
  const std::int32_t reference =
      references.holds(lastReference, field[2]) ? lastReference : references.find(field[2]);
  if (!plainName(field[0]) || !plainNumber(field[1], 0xffff, flag) || reference < 0 ||
      !plainNumber(field[3], kMaxPosition, position) || position == 0 ||
      !plainNumber(field[4], 255, mapq) || !plainCigar(field[5], readLength, referenceLength) ||
      position + referenceLength > kMaxPosition) {
    return false;
  }
  const std::int32_t mateReference = field[6] == "="   ? reference
                                     : field[6] == "*" ? -1
                                                       : references.find(field[6]);
  if ((mateReference < 0 && field[6] != "*") ||
      !plainNumber(field[7], kMaxPosition, matePosition) ||
      (mateReference >= 0) != (matePosition > 0) ||
      !plainSigned(field[8], kMaxPosition, templateLength) ||
      !plainSequence(field[9], readLength) || !plainQualities(field[10], field[9])) {
    return false;
  }
  bool hasScore = false;
  std::int64_t score = 0;
  if (!plainTags(fields, hasScore, score)) return false;
  name = field[0];
  lastReference = reference;
  record.reference = reference;
  record.mateReference = mateReference;
  record.position = position - 1;
  record.matePosition = matePosition - 1;
  // As htslib's end position: a record that takes no reference base ends one past its start.
  const bool takesReference = (flag & BAM_FUNMAP) == 0 && referenceLength > 0;
  record.end = record.position + (takesReference ? referenceLength : 1);
  record.flag = static_cast<std::uint16_t>(flag);
  record.mapq = static_cast<std::uint8_t>(mapq);
  // As htslib reads them, the tags of an unmapped record give it no score.
  record.hasScore = hasScore && (record.flag & BAM_FUNMAP) == 0;
  record.score = record.hasScore ? score : 0;
  return true;
}

}  // namespace talvo::convert
