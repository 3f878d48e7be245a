#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace talvo {

/// A sequential source of the bytes of a hits file. The reader only ever asks for the next
/// bytes, so a decompressing source can stand in for the plain file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  /// Reads up to `size` bytes into `buffer` and returns how many it read; 0 only at the end of
  /// the data. Throws InputError when the underlying read fails.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

/// Opens the file at `path` for reading with open(2). Throws InputError("Error reading hits
/// file.\n") when it cannot be opened or is a directory. A later read(2) failure throws
/// InputError("Error reading hits file: " + the system's reason + ".\n").
std::unique_ptr<ByteSource> openFileSource(const std::string& path);

/// The bytes of `head`, then those of `rest`: puts back the bytes read to look at a file's
/// start.
std::unique_ptr<ByteSource> prefixedSource(std::string head, std::unique_ptr<ByteSource> rest);

}  // namespace talvo
