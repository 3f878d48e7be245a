#include "convert/hits_output.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/error.hpp"
#include "convert/hit_records.hpp"
#include "convert/name_order.hpp"
#include "platform/io_retry.hpp"

namespace talvo::convert {
namespace {

bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string hitsFileMessage(const std::string& path, FileStep step, int error) {
  const char* what = step == FileStep::kWrite ? "cannot write" : "cannot create";
  return "talvo-hits: " + std::string(what) + " " + path + ": " + std::strerror(error) + "\n";
}

/// The end of the piece of `records` (whole hit records) that holds byte `at`: the ">" that
/// starts a record, the name after it, the line feed that ends the name, or a transcript line.
std::size_t pieceEnd(std::string_view records, std::size_t at) {
  // On the first line rfind finds nothing and npos + 1 wraps to 0. In ">r1\nt1\n", bytes 0, 2, 3
  // and 5 give ends 1, 3, 4 and 7.
  const std::size_t lineStart = at == 0 ? 0 : records.rfind('\n', at - 1) + 1;
  const std::size_t lineEnd = records.find('\n', at);
  if (records[lineStart] != '>') return lineEnd + 1;  // a transcript line
  if (at == lineStart) return at + 1;                 // the ">"
  return at == lineEnd ? lineEnd + 1 : lineEnd;       // the line feed, or the name
}

}  // namespace

std::string hitsOutputRefusal(const std::string& path, const std::string&,
                              const std::string& reason) {
  return "talvo-hits: cannot create " + path + ": " + reason + "\n";
}

HitsOutput::HitsOutput(const std::string& path, hts_tpool* pool) : path_(path) {
  buffer_.reserve(kFlushSize + 4096);
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    // A pipe that holds a whole flush lets the reader drain one write while the next is made,
    // rather than the two taking turns (most of all when held records come out at the end).
    // Where the system refuses, the pipe stays as it is.
    struct stat info;
    toPipe_ = ::fstat(fd_, &info) == 0 && S_ISFIFO(info.st_mode);
    if (toPipe_ && ::fcntl(fd_, F_GETPIPE_SZ) < static_cast<int>(kFlushSize))
      ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kFlushSize));
    return;
  }
  file_ = std::make_unique<AtomicFile>(path, hitsFileMessage);
  fd_ = file_->takeDescriptor();
  if (!endsWith(path, ".gz")) return;
  compressed_ = bgzf_dopen(fd_, "w");
  if (compressed_ == nullptr) {
    const int error = errno;
    ::close(fd_);
    file_->fail(FileStep::kCreate, error);
  }
  compressedFd_ = fd_;
  fd_ = -1;                                                      // owned by the BGZF stream now
  if (pool != nullptr) bgzf_thread_pool(compressed_, pool, 64);  // a deep queue of blocks
}

void HitsOutput::holdRecords(std::uint64_t memory, const std::string& folder, bool nameOrder,
                             unsigned threads) {
  order_ =
      std::make_unique<NameOrder>(memory, folder, nameOrder, NameOrder::kSegmentEntries, threads);
  holdThreads_ = threads;
  if (makeResolve_) order_->markRewrites(kDeferredMark);
}

void HitsOutput::resolveDeferred(std::function<Resolve()> makeResolve) {
  makeResolve_ = std::move(makeResolve);
  resolve_ = makeResolve_();
  if (order_ != nullptr) order_->markRewrites(kDeferredMark);
}

HitsOutput::~HitsOutput() {
  if (compressed_ != nullptr) {
    // htslib frees a stream only when its last blocks are written: after a failed write (the
    // file is dropped anyway) they go to /dev/null instead, with the stream's errors cleared.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0 && ::dup2(sink, compressedFd_) >= 0) {
      if (compressed_->fp != nullptr) hclearerr(compressed_->fp);
      compressed_->errcode = 0;
    }
    if (sink >= 0) ::close(sink);
    // On threads htslib cannot clear what stopped its writer, and leaves such a stream
    // unfreed; the run is ending on the error then.
    bgzf_close(compressed_);
  }
  if (fd_ >= 0 && fd_ != STDOUT_FILENO) ::close(fd_);
}

void HitsOutput::writeError(const char* what, int error) const {
  if (file_ != nullptr) file_->fail(FileStep::kWrite, error);
  throw InputError("talvo-hits: " + std::string(what) +
                   " standard output: " + std::strerror(error) + "\n");
}

void HitsOutput::finishRecords() {
  if (order_ == nullptr) return;
  spent_ = std::move(order_);
  // The reader of a pipe (talvo parsing on its threads) needs the CPUs while the records go
  // out, and keeps pace with a merge on this thread alone; a file takes them as fast as the
  // threads merge them.
  spent_->finishInPieces([this](std::string_view records) { writeRecords(records); }, makeResolve_,
                         toPipe_ ? 0 : holdThreads_);
}

int HitsOutput::compressedError() const {
  const int error = compressed_->fp != nullptr ? herrno(compressed_->fp) : 0;
  return error != 0 ? error : errno;
}

void HitsOutput::writeRecords(std::string_view records) {
  if (order_ != nullptr) {
    order_->add(records);
    return;
  }
  if (resolve_ && records.find(kDeferredMark) != std::string_view::npos) {
    writeResolved(records);
    return;
  }
  writeAsTheyAre(records);
}

void HitsOutput::writeAsTheyAre(std::string_view records) {
  if (compressed_ == nullptr && records.size() >= kFlushSize) {
    // Written from where they are rather than copied through the buffer first.
    flush();
    const int error = writeFully(fd_, records.data(), records.size());
    if (error != 0) writeError("cannot write", error);
    return;
  }
  std::size_t done = 0;
  while (buffer_.size() + (records.size() - done) >= kFlushSize) {
    const std::size_t end = pieceEnd(records, done + (kFlushSize - 1 - buffer_.size()));
    buffer_.append(records.substr(done, end - done));
    flush();
    done = end;
  }
  buffer_.append(records.substr(done));
}

void HitsOutput::writeResolved(std::string_view records) {
  for (std::size_t start = 0; start < records.size();) {
    std::size_t end = records.find("\n>", start);
    end = end == std::string_view::npos ? records.size() : end + 1;
    const std::string_view record = records.substr(start, end - start);
    const std::size_t nameEnd = record.find('\n');
    if (nameEnd + 1 < record.size() && record[nameEnd + 1] == kDeferredMark) {
      resolved_.clear();
      resolve_(record, resolved_);
      writeAsTheyAre(resolved_);
    } else {
      writeAsTheyAre(record);
    }
    start = end;
  }
}

void HitsOutput::flush() {
  if (compressed_ != nullptr) {
    if (bgzf_write(compressed_, buffer_.data(), buffer_.size()) < 0)
      writeError("cannot write", compressedError());
  } else {
    const int error = writeFully(fd_, buffer_.data(), buffer_.size());
    if (error != 0) writeError("cannot write", error);
  }
  buffer_.clear();
}

void HitsOutput::commit(std::span<AtomicFile* const> companions) {
  finishRecords();
  flush();
  if (compressed_ != nullptr) {
    // Every block is written out first, so that a failure is told by the thread that had it.
    if (bgzf_flush(compressed_) < 0) writeError("cannot write", compressedError());
    errno = 0;
    const int closed = bgzf_close(compressed_);
    compressed_ = nullptr;
    if (closed < 0) writeError("cannot write", errno != 0 ? errno : EIO);
  } else if (file_ != nullptr) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) writeError("cannot write", errno);
  } else {
    // The reader of standard output sees its end now rather than once this process has freed
    // its memory and exited.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
      ::dup2(sink, STDOUT_FILENO);
      ::close(sink);
    }
  }
  std::vector<AtomicFile*> files(companions.begin(), companions.end());
  if (file_ != nullptr) files.insert(files.begin(), file_.get());
  if (!files.empty()) commitTogether(files);
}

}  // namespace talvo::convert
