#pragma once

#include <string>
#include <string_view>

namespace talvo {

/// `text` as a JSON string literal, quotes included, valid whatever its bytes: '"', '\' and
/// control characters are escaped, valid UTF-8 is kept as it stands, and every byte that is
/// not part of a valid UTF-8 sequence becomes the escape of the code point of its value
/// (\u0080 to \u00ff), as a Latin-1 reading would give.
std::string jsonString(std::string_view text);

}  // namespace talvo
