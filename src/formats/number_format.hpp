#pragma once

#include <cstddef>
#include <string>

namespace talvo {

/// Longest text formatGeneral6 writes ("-1.23457e-308" and the like).
inline constexpr std::size_t kGeneral6MaxChars = 16;

/// Writes `value` in general notation with six significant digits, exactly as a default-formatted
/// C++ stream or printf("%g") does ("2.5e+06", "1e-05", "0.333333", "1024"), independent of the
/// locale; infinities as "inf" / "-inf" and every NaN as "nan". Writes no terminator and returns
/// the end of the text. `out` must have room for kGeneral6MaxChars characters.
char* formatGeneral6(char* out, double value) noexcept;

/// Convenience form of formatGeneral6 for code outside hot loops.
std::string formatGeneral6(double value);

}  // namespace talvo
