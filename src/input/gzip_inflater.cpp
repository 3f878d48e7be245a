#include "input/gzip_inflater.hpp"

#include <zlib.h>

#include <new>

#if defined(TALVO_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace talvo {

InputError damagedStream(const std::string& detail) {
  return InputError("Error reading hits file: the compressed stream is damaged (" + detail +
                    ").\n");
}

namespace {

#if defined(TALVO_HAVE_ISAL)

/// What an isa-l inflate error code means.
std::string isalErrorText(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
      return "invalid deflate block";
    case ISAL_INVALID_SYMBOL:
      return "invalid deflate code";
    case ISAL_INVALID_LOOKBACK:
      return "back-reference before the start of the data";
    case ISAL_INVALID_WRAPPER:
      return "not a gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "the CRC-32 or the length in the trailer does not match the data";
    default:
      return "inflate error " + std::to_string(code);
  }
}

/// isa-l's igzip in gzip mode: it parses the member header and checks the trailer's CRC-32
/// and length itself.
class IsalInflater : public GzipInflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
  }

  InflateStep inflate(const unsigned char* in, std::size_t inSize, unsigned char* out,
                      std::size_t outSize) override {
    // isa-l never writes through next_in; the cast only matches its declaration.
    state_->next_in = const_cast<unsigned char*>(in);
    state_->avail_in = static_cast<std::uint32_t>(inSize);
    state_->next_out = out;
    state_->avail_out = static_cast<std::uint32_t>(outSize);
    const int code = isal_inflate(state_.get());
    if (code != ISAL_DECOMP_OK) throw damagedStream(isalErrorText(code));
    // On return isa-l gives back the whole bytes it had buffered but not used, so after the
    // end of a member next_in points at the first byte after its trailer.
    return {inSize - state_->avail_in, outSize - state_->avail_out,
            state_->block_state == ISAL_BLOCK_FINISH};
  }

  void startMember() override {
    isal_inflate_reset(state_.get());
    state_->crc_flag = ISAL_GZIP;
  }

 private:
  std::unique_ptr<inflate_state> state_;  // large (tens of KiB): kept off the stack
};

#endif

/// zlib's inflate with a gzip wrapper only (window bits 15 + 16): it checks the header and
/// the trailer's CRC-32 and length.
class ZlibInflater : public GzipInflater {
 public:
  ZlibInflater() {
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~ZlibInflater() override { inflateEnd(&stream_); }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  InflateStep inflate(const unsigned char* in, std::size_t inSize, unsigned char* out,
                      std::size_t outSize) override {
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(inSize);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(outSize);
    const int code = ::inflate(&stream_, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with these buffers.
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      if (code == Z_MEM_ERROR) throw std::bad_alloc();
      throw damagedStream(stream_.msg != nullptr ? stream_.msg
                                                 : "inflate error " + std::to_string(code));
    }
    return {inSize - stream_.avail_in, outSize - stream_.avail_out, code == Z_STREAM_END};
  }

  void startMember() override { inflateReset(&stream_); }

 private:
  z_stream stream_{};
};

}  // namespace

std::unique_ptr<GzipInflater> makeGzipInflater(GzipBackend backend) {
#if defined(TALVO_HAVE_ISAL)
  if (backend == GzipBackend::isal) return std::make_unique<IsalInflater>();
#endif
  (void)backend;
  return std::make_unique<ZlibInflater>();
}

std::vector<GzipBackend> gzipBackends() {
#if defined(TALVO_HAVE_ISAL)
  return {GzipBackend::isal, GzipBackend::zlib};
#else
  return {GzipBackend::zlib};
#endif
}

const char* gzipBackendName(GzipBackend backend) {
  return backend == GzipBackend::isal ? "isa-l" : "zlib";
}

}  // namespace talvo
