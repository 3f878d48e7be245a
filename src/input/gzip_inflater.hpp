#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "input/gzip_source.hpp"

namespace talvo {

/// What one inflate call did: bytes taken from the input, bytes written to the output, and
/// whether the gzip member ended (its trailer checked) within those input bytes.
struct InflateStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool memberEnded = false;
};

/// Decompresses gzip members one at a time, checking each header and trailer (CRC-32 and
/// length). A streaming state: the input and output of a member may come in pieces of any size.
class GzipInflater {
 public:
  virtual ~GzipInflater() = default;

  /// Inflates from `in` into `out` until the input is used up, the output is full or the
  /// member ends. Throws the damaged-stream InputError on a bad header, corrupt deflate data or
  /// a trailer that does not match. Sizes are at most kMaxInflateSize.
  virtual InflateStep inflate(const unsigned char* in, std::size_t inSize, unsigned char* out,
                              std::size_t outSize) = 0;

  /// Starts over for the next member, which begins with the next input byte.
  virtual void startMember() = 0;
};

/// The largest input or output piece of one inflate call (both libraries count in 32 bits).
constexpr std::size_t kMaxInflateSize = std::size_t{1} << 30;

/// A new inflater of the given library. Throws InputError when the library cannot set it up.
std::unique_ptr<GzipInflater> makeGzipInflater(GzipBackend backend);

/// The InputError of a damaged compressed stream, with `detail` in its message.
InputError damagedStream(const std::string& detail);

}  // namespace talvo
