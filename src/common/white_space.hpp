#pragma once

namespace talvo {

/// Blank, \t, \n, \v, \f and \r: the bytes that separate words in every text file talvo reads.
inline bool isWhiteSpace(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == ' ' || static_cast<unsigned>(u - '\t') <= '\r' - '\t';
}

}  // namespace talvo
