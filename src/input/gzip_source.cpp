#include "input/gzip_source.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "input/gzip_inflater.hpp"

namespace talvo {
namespace {

constexpr std::size_t kInputSize = std::size_t{1} << 20;
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
constexpr std::size_t kChunks = 4;
constexpr std::size_t kHeaderSpan = std::size_t{64} << 10;

/// Reads compressed bytes and inflates them, member after member, into the caller's buffers.
class GzipDecoder {
 public:
  GzipDecoder(std::unique_ptr<ByteSource> compressed, GzipBackend backend)
      : compressed_(std::move(compressed)),
        inflater_(makeGzipInflater(backend)),
        input_(std::make_unique_for_overwrite<unsigned char[]>(kInputSize)) {}

  /// Writes up to `size` decompressed bytes to `out` and returns their number, which is below
  /// `size` only at the end of the data or at an error; error() then holds the error.
  std::size_t decode(unsigned char* out, std::size_t size) {
    std::size_t produced = 0;
    try {
      while (produced < size && !finished_) produced += step(out + produced, size - produced);
    } catch (...) {
      error_ = std::current_exception();
      finished_ = true;
    }
    return produced;
  }

  std::exception_ptr error() const { return error_; }

 private:
  /// One inflate call (or the switch to the next member); returns the bytes written.
  std::size_t step(unsigned char* out, std::size_t size) {
    if (!inMember_) {
      // Between members: the end of the data, zero bytes up to it (padding, which gzip accepts
      // too), or another member, which begins with the two magic bytes.
      while (inEnd_ - inPos_ < 2 && !inputDone_) readInput();
      if (inPos_ < inEnd_ && input_[inPos_] == 0) skipZeroPadding();
      if (inPos_ == inEnd_) {
        finished_ = true;
        return 0;
      }
      if (inEnd_ - inPos_ < 2 || input_[inPos_] != 0x1f || input_[inPos_ + 1] != 0x8b)
        throw notAMember(inPos_);
      inflater_->startMember();
      inMember_ = true;
      memberStarts_ = true;
    }
    if (memberStarts_) {
      // isa-l (2.30) rejects a good header CRC when the header comes in pieces: it gets the
      // header whole, as far as the first kHeaderSpan bytes of the member hold it.
      while (inEnd_ - inPos_ < kHeaderSpan && !inputDone_) readInput();
      memberStarts_ = false;
    } else if (inPos_ == inEnd_ && !inputDone_) {
      readInput();
    }
    const std::size_t available = inEnd_ - inPos_;
    const InflateStep done =
        inflater_->inflate(input_.get() + inPos_, available, out, std::min(size, kMaxInflateSize));
    inPos_ += done.consumed;
    if (done.memberEnded) {
      inMember_ = false;
      ++members_;
    } else if (done.consumed == 0 && done.produced == 0) {
      // The inflater wants more input than it has: the member goes on past what is read.
      if (inputDone_) throw damagedStream("the data ends inside a gzip member");
      readInput();
    }
    return done.produced;
  }

  /// Consumes the zero bytes at inPos_ up to the end of the data; throws notAMember at the
  /// first other byte.
  void skipZeroPadding() {
    while (true) {
      const unsigned char* begin = input_.get() + inPos_;
      const unsigned char* end = input_.get() + inEnd_;
      const unsigned char* other = std::find_if(begin, end, [](unsigned char b) { return b != 0; });
      if (other != end) throw notAMember(static_cast<std::size_t>(other - input_.get()));
      inPos_ = inEnd_;
      if (inputDone_) return;
      readInput();
    }
  }

  /// The error for bytes after a member, from input_[at] on, that do not begin another one.
  InputError notAMember(std::size_t at) const {
    return InputError("Error reading hits file: after gzip member " + std::to_string(members_) +
                      ", the bytes at offset " + std::to_string(discarded_ + at) +
                      " are neither another gzip member nor zero padding.\n");
  }

  /// Keeps the unused input and appends the next compressed bytes after it.
  void readInput() {
    if (inPos_ > 0) {
      std::memmove(input_.get(), input_.get() + inPos_, inEnd_ - inPos_);
      inEnd_ -= inPos_;
      discarded_ += inPos_;
      inPos_ = 0;
    }
    if (inEnd_ == kInputSize) throw damagedStream("the inflater stopped");
    const std::size_t got =
        compressed_->read(reinterpret_cast<char*>(input_.get() + inEnd_), kInputSize - inEnd_);
    inEnd_ += got;
    inputDone_ = got == 0;
  }

  std::unique_ptr<ByteSource> compressed_;
  std::unique_ptr<GzipInflater> inflater_;
  std::unique_ptr<unsigned char[]> input_;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  std::uint64_t discarded_ = 0;  // compressed bytes before input_[0]
  std::uint64_t members_ = 0;    // members read whole
  bool inputDone_ = false;
  bool inMember_ = true;      // the first member starts with the first byte
  bool memberStarts_ = true;  // the next inflate call begins a member
  bool finished_ = false;
  std::exception_ptr error_;
};

/// Runs a GzipDecoder on a thread of its own, a few chunks ahead of the reader. The chunks
/// form a ring: the thread fills chunk `filled_ % kChunks` while the reader copies out of
/// chunk `released_ % kChunks`; each side touches a chunk only while it owns it.
class GzipSource : public ByteSource {
 public:
  GzipSource(std::unique_ptr<ByteSource> compressed, GzipBackend backend)
      : decoder_(std::move(compressed), backend) {
    for (Chunk& chunk : chunks_)
      chunk.data = std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
    thread_ = std::thread([this] { produce(); });
  }

  ~GzipSource() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    released_changed_.notify_one();
    thread_.join();
  }

  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    std::size_t copied = 0;
    while (copied < size) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_changed_.wait(lock, [&] { return released_ < filled_ || done_; });
        if (released_ == filled_) {
          if (error_ != nullptr && copied == 0) std::rethrow_exception(error_);
          break;
        }
      }
      Chunk& chunk = chunks_[released_ % kChunks];
      const std::size_t n = std::min(size - copied, chunk.size - chunkPos_);
      std::memcpy(buffer + copied, chunk.data.get() + chunkPos_, n);
      copied += n;
      chunkPos_ += n;
      if (chunkPos_ == chunk.size) release();
    }
    return copied;
  }

 private:
  struct Chunk {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
  };

  /// Hands the reader's chunk back to the thread.
  void release() {
    chunkPos_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++released_;
    }
    released_changed_.notify_one();
  }

  /// The thread: fills free chunks until the data ends, an error stops it or the source goes.
  void produce() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        released_changed_.wait(lock, [&] { return stopping_ || filled_ - released_ < kChunks; });
        if (stopping_) return;
      }
      Chunk& chunk = chunks_[filled_ % kChunks];
      chunk.size = decoder_.decode(chunk.data.get(), kChunkSize);
      const bool last = chunk.size < kChunkSize;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++filled_;
        done_ = last;
        error_ = decoder_.error();
      }
      filled_changed_.notify_one();
      if (last) return;
    }
  }

  GzipDecoder decoder_;  // used by the thread only
  Chunk chunks_[kChunks];
  std::size_t chunkPos_ = 0;  // the reader's position in its chunk

  std::mutex mutex_;  // guards the fields below
  std::condition_variable filled_changed_;
  std::condition_variable released_changed_;
  std::size_t filled_ = 0;    // chunks filled by the thread so far
  std::size_t released_ = 0;  // chunks the reader has finished with
  bool done_ = false;         // the last chunk is filled
  bool stopping_ = false;     // the source is going: the thread ends
  std::exception_ptr error_;  // why the data ended early

  std::thread thread_;  // started by the constructor, once everything above is set up
};

/// Up to `size` first bytes of `source`; fewer only when it ends.
std::string readHead(ByteSource& source, std::size_t size) {
  std::string head(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = source.read(head.data() + got, size - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

}  // namespace

bool hasGzipMagic(std::string_view head) {
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b;
}

std::unique_ptr<ByteSource> openGzipSource(std::unique_ptr<ByteSource> compressed,
                                           GzipBackend backend) {
  return std::make_unique<GzipSource>(std::move(compressed), backend);
}

std::unique_ptr<ByteSource> openHitsSource(const std::string& path, GzipBackend backend) {
  std::unique_ptr<ByteSource> file = openFileSource(path);
  std::string head = readHead(*file, 2);
  const bool compressed = hasGzipMagic(head);
  std::unique_ptr<ByteSource> bytes = prefixedSource(std::move(head), std::move(file));
  return compressed ? openGzipSource(std::move(bytes), backend) : std::move(bytes);
}

}  // namespace talvo
