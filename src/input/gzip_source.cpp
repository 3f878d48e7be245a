#include "input/gzip_source.hpp"

#include <algorithm>
#include <condition_variable>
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

/// Reads compressed bytes and inflates them, member after member, into the caller's buffers.
class GzipDecoder {
 public:
  GzipDecoder(std::unique_ptr<ByteSource> compressed, GzipBackend backend)
      : compressed_(std::move(compressed)),
        inflater_(makeGzipInflater(backend)),
        input_(kInputSize) {}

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
    if (inPos_ == inEnd_ && !inputDone_) fillInput();
    const std::size_t available = inEnd_ - inPos_;
    if (!inMember_) {
      // Between members: more bytes must begin another member; none ends the data.
      if (available == 0) {
        finished_ = true;
        return 0;
      }
      inflater_->startMember();
      inMember_ = true;
    }
    const InflateStep done =
        inflater_->inflate(input_.data() + inPos_, available, out, std::min(size, kMaxInflateSize));
    inPos_ += done.consumed;
    if (done.memberEnded) {
      inMember_ = false;
    } else if (done.consumed == 0 && done.produced == 0) {
      if (available == 0) throw damagedStream("the data ends inside a gzip member");
      throw damagedStream("the inflater stopped");
    }
    return done.produced;
  }

  void fillInput() {
    inPos_ = 0;
    inEnd_ = compressed_->read(reinterpret_cast<char*>(input_.data()), input_.size());
    inputDone_ = inEnd_ == 0;
  }

  std::unique_ptr<ByteSource> compressed_;
  std::unique_ptr<GzipInflater> inflater_;
  std::vector<unsigned char> input_;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  bool inputDone_ = false;
  bool inMember_ = true;  // the first member starts with the first byte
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
    for (Chunk& chunk : chunks_) chunk.data.resize(kChunkSize);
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
      std::memcpy(buffer + copied, chunk.data.data() + chunkPos_, n);
      copied += n;
      chunkPos_ += n;
      if (chunkPos_ == chunk.size) release();
    }
    return copied;
  }

 private:
  struct Chunk {
    std::vector<unsigned char> data;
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
      chunk.size = decoder_.decode(chunk.data.data(), kChunkSize);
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
