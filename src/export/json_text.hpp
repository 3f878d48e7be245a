#pragma once

#include <string>
#include <string_view>

namespace talvo {

/// `text` as a JSON string literal, quotes included, that every JSON reader accepts whatever the
/// bytes: '"' and '\' are escaped, control bytes become \u00XX, valid UTF-8 is kept as it is, and
/// each byte that is not part of a valid UTF-8 sequence (a file name is any bytes) becomes
/// \u00XX of its value, so a reader sees it as the Latin-1 character of that byte.
std::string jsonString(std::string_view text);

}  // namespace talvo
