#include "convert/sam_text_reader.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "convert/alignment_fields.hpp"
#include "convert/plain_sam_line.hpp"

namespace talvo::convert {
namespace {

// A block is at least this much text: some thousands of records, so the threads meet rarely.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

/// The reference numbers for plain lines; none when the header gives references other names
/// (AN tags), by which htslib knows them too.
std::unique_ptr<ReferenceNumbers> plainLineReferences(const sam_hdr_t* header) {
  const std::string_view text(sam_hdr_str(const_cast<sam_hdr_t*>(header)),
                              sam_hdr_length(const_cast<sam_hdr_t*>(header)));
  if (text.find("\tAN:") != std::string_view::npos) return nullptr;
  std::vector<std::string> names;
  for (int r = 0; r < sam_hdr_nref(header); ++r) names.emplace_back(sam_hdr_tid2name(header, r));
  return std::make_unique<ReferenceNumbers>(names);
}

}  // namespace

void SamTextReader::Text::reserve(std::size_t wanted) {
  if (wanted <= capacity) return;
  const std::size_t grown = std::max(wanted, 2 * capacity);
  auto larger = std::make_unique_for_overwrite<char[]>(grown);
  if (size > 0) std::memcpy(larger.get(), bytes.get(), size);
  bytes = std::move(larger);
  capacity = grown;
}

SamTextReader::SamTextReader(htsFile* file, sam_hdr_t* header, int workers,
                             const std::function<BlockWork()>& makeWork, int directFd)
    : file_(file),
      header_(header),
      references_(plainLineReferences(header)),
      blocks_(2 * static_cast<std::size_t>(workers) + 2),
      directFd_(file->format.compression == no_compression ? directFd : -1) {
  // Without the pipe that wakes it, the reader reads through htslib.
  if (directFd_ >= 0 && ::pipe2(wake_, O_CLOEXEC) != 0) directFd_ = -1;
  // Reading the header took the first record's line; it starts the first block.
  if (file_->line.l > 0) {
    carry_.assign(file_->line.s, file_->line.l);
    carry_ += '\n';
    file_->line.l = 0;
  }
  // One work more than workers: the caller's thread parses too while it waits.
  for (int w = 0; w <= workers; ++w) {
    works_.push_back(makeWork());
    records_.emplace_back(bam_init1());
    if (records_.back() == nullptr) throw std::bad_alloc();
  }
  try {
    threads_.emplace_back(&SamTextReader::readLoop, this);
    for (int w = 0; w < workers; ++w) {
      threads_.emplace_back(&SamTextReader::parseLoop, this, std::ref(works_[w]),
                            records_[w].get());
    }
  } catch (...) {
    stopThreads();
    throw;
  }
}

SamTextReader::~SamTextReader() {
  stopThreads();
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void SamTextReader::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
  }
  freed_.notify_all();
  filled_.notify_all();
  parsed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::int64_t SamTextReader::readText(char* buffer, std::size_t size) {
  if (directFd_ < 0) {
    if (file_->format.compression == no_compression) return hread(file_->fp.hfile, buffer, size);
    return bgzf_read(file_->fp.bgzf, buffer, size);
  }
  // What htslib has buffered first; taking no more than that never waits.
  hFILE* const buffered = file_->fp.hfile;
  const auto held = static_cast<std::size_t>(buffered->end - buffered->begin);
  if (held > 0) return hread(buffered, buffer, std::min(size, held));
  pollfd ready[2] = {{directFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (::poll(ready, 2, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  if (ready[1].revents != 0) return 0;  // a stop
  while (true) {
    const ssize_t got = ::read(directFd_, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool SamTextReader::readBlock(Block& block) {
  SamBlock& parsed = block.parsed;
  parsed.records.clear();
  parsed.badRecord = parsed.readError = parsed.last = false;
  parsed.refusal.clear();
  block.failure = nullptr;
  Text& text = block.text;
  // One byte more than read, for the line feed of a last line without one.
  text.reserve(carry_.size() + kBlockBytes + 1);
  std::memcpy(text.bytes.get(), carry_.data(), carry_.size());
  text.size = carry_.size();
  carry_.clear();
  while (true) {
    const std::size_t had = text.size;
    text.reserve(had + kBlockBytes + 1);
    char* const data = text.bytes.get();
    const std::int64_t got = readText(data + had, kBlockBytes);
    text.size = had + static_cast<std::size_t>(got > 0 ? got : 0);
    if (got <= 0 || stopping_) {
      parsed.readError = got < 0;
      parsed.last = true;
      if (parsed.readError) {
        // Only the whole lines before the failure are records; the error follows them.
        const void* lineEnd = ::memrchr(data, '\n', text.size);
        text.size = lineEnd == nullptr ? 0 : static_cast<const char*>(lineEnd) - data + 1;
      } else if (text.size > 0 && data[text.size - 1] != '\n') {
        data[text.size++] = '\n';  // a last line without its line feed
      }
      return false;
    }
    if (text.size < kBlockBytes) continue;
    const void* lineEnd = ::memrchr(data + had, '\n', text.size - had);
    if (lineEnd == nullptr) continue;  // a line longer than the block so far
    const std::size_t whole = static_cast<const char*>(lineEnd) - data + 1;
    carry_.assign(data + whole, text.size - whole);
    text.size = whole;
    return true;
  }
}

void SamTextReader::readLoop() {
  for (std::uint64_t number = 0;; ++number) {
    Block& block = slot(number);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [&] { return stop_ || block.state == State::kFree; });
      if (stop_) return;
    }
    const bool more = readBlock(block);  // a free block belongs to this thread alone
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block.state = State::kRead;
    }
    filled_.notify_one();
    parsed_.notify_one();  // `nextBlock` parses it when no worker takes it (or there is none)
    if (!more) return;
  }
}

void SamTextReader::parseBlock(Block& block, bam1_t* record) {
  char* line = block.text.bytes.get();
  char* const end = line + block.text.size;
  std::string_view name;
  AlignmentRecord fields;
  std::int32_t lastReference = -1;
  for (char* lineEnd = nullptr; line < end; line = lineEnd + 1) {
    lineEnd = static_cast<char*>(std::memchr(line, '\n', end - line));
    std::size_t length = lineEnd - line;
    if (length > 0 && line[length - 1] == '\r') --length;
    if (references_ != nullptr &&
        parsePlainLine(std::string_view(line, length), *references_, name, fields, lastReference)) {
      block.parsed.records.add(name, fields);
      continue;
    }
    // Any other line is htslib's to read or to reject.
    line[length] = '\0';
    kstring_t text = {length, length + 1, line};
    if (sam_parse1(&text, header_, record) < 0) {
      block.parsed.badRecord = true;
      return;
    }
    if (record->core.tid < 0 || record->core.mtid < 0) {
      block.parsed.refusal = unknownReference(std::string_view(line, length), record);
      if (!block.parsed.refusal.empty()) {
        block.parsed.badRecord = true;
        return;
      }
    }
    block.parsed.records.add(readNameOf(record), toAlignmentRecord(record));
  }
}

void SamTextReader::work(Block& block, BlockWork& work, bam1_t* record) {
  try {
    parseBlock(block, record);
    work(block.parsed);
  } catch (...) {
    block.failure = std::current_exception();  // rethrown on the thread that takes the block
  }
}

void SamTextReader::parseLoop(BlockWork& blockWork, bam1_t* record) {
  while (true) {
    Block* block = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      filled_.wait(lock, [&] { return stop_ || slot(toParse_).state == State::kRead; });
      if (stop_) return;
      block = &slot(toParse_++);
      block->state = State::kParsing;
    }
    work(*block, blockWork, record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->state = State::kParsed;
    }
    parsed_.notify_one();  // only `nextBlock` waits for it
  }
}

const SamBlock& SamTextReader::nextBlock() {
  bool freed = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      slot(toConsume_).state = State::kFree;
      ++toConsume_;
      holding_ = false;
      freed = true;
    }
  }
  if (freed) freed_.notify_one();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot(toConsume_).state != State::kParsed) {
      if (slot(toParse_).state != State::kRead) {
        parsed_.wait(lock);
        continue;
      }
      // A block waits for a worker: this thread parses it rather than wait.
      Block& ahead = slot(toParse_++);
      ahead.state = State::kParsing;
      lock.unlock();
      work(ahead, works_.back(), records_.back().get());
      lock.lock();
      ahead.state = State::kParsed;
    }
    holding_ = true;
  }
  const Block& block = slot(toConsume_);
  if (block.failure) std::rethrow_exception(block.failure);
  return block.parsed;
}

}  // namespace talvo::convert
