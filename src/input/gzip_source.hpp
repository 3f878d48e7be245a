#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.hpp"

namespace talvo {

/// The library that inflates gzip data. isa-l's igzip is the fast one; zlib is always there.
enum class GzipBackend { isal, zlib };

/// The backends this build has, the preferred one first.
std::vector<GzipBackend> gzipBackends();

/// The name of `backend` ("isa-l", "zlib").
const char* gzipBackendName(GzipBackend backend);

/// True when `head` begins with the two gzip magic bytes 0x1f 0x8b.
bool hasGzipMagic(std::string_view head);

/// The decompressed bytes of the gzip data read from `compressed`: one member or several
/// concatenated members (as in BGZF files), read whole and in order, and zero bytes after the
/// last member up to the end, which gzip accepts as padding. A thread of its own reads and
/// inflates ahead of the caller, into a few buffers of 1 MiB; it ends with the source.
/// read() throws InputError("Error reading hits file: the compressed stream is damaged (...).\n")
/// on a bad header, corrupt deflate data, a CRC-32 or length trailer that does not match, and
/// an end of the data inside a member; bytes after a member that are neither another member nor
/// zero padding throw an InputError that says so and gives their offset. An error of
/// `compressed` itself is thrown as it was. Each comes after all the bytes before it.
std::unique_ptr<ByteSource> openGzipSource(std::unique_ptr<ByteSource> compressed,
                                           GzipBackend backend = gzipBackends().front());

/// The bytes of the hits file at `path`: decompressed by `backend` when the file begins with
/// the gzip magic bytes (openGzipSource), as they stand otherwise. Throws like openFileSource.
std::unique_ptr<ByteSource> openHitsSource(const std::string& path,
                                           GzipBackend backend = gzipBackends().front());

}  // namespace talvo
