#include "formats/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace talvo {

char* formatGeneral6(char* out, double value) noexcept {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  // to_chars with general format and a precision follows printf's %g rules, inf included.
  return std::to_chars(out, out + kGeneral6MaxChars, value, std::chars_format::general, 6).ptr;
}

std::string formatGeneral6(double value) {
  char buffer[kGeneral6MaxChars];
  return std::string(buffer, formatGeneral6(buffer, value));
}

}  // namespace talvo
