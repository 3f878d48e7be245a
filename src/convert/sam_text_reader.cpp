#include "convert/sam_text_reader.hpp"

#include <htslib/bgzf.h>
#include <htslib/hfile.h>
#include <string.h>

#include <cstring>

#include "convert/alignment_fields.hpp"

namespace talvo::convert {
namespace {

// A block is at least this much text: some thousands of records, so the threads meet rarely.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

/// Reads up to `size` bytes of the text after the header; 0 at the end, negative on an error.
std::int64_t readText(htsFile* file, char* buffer, std::size_t size) {
  if (file->format.compression == no_compression) return hread(file->fp.hfile, buffer, size);
  return bgzf_read(file->fp.bgzf, buffer, size);
}

}  // namespace

SamTextReader::SamTextReader(htsFile* file, sam_hdr_t* header, int workers)
    : file_(file), header_(header), blocks_(2 * static_cast<std::size_t>(workers) + 2) {
  // Reading the header took the first record's line; it starts the first block.
  if (file_->line.l > 0) {
    carry_.assign(file_->line.s, file_->line.l);
    carry_ += '\n';
    file_->line.l = 0;
  }
  try {
    threads_.emplace_back(&SamTextReader::readLoop, this);
    for (int w = 0; w < workers; ++w) threads_.emplace_back(&SamTextReader::parseLoop, this);
  } catch (...) {
    stopThreads();
    throw;
  }
}

SamTextReader::~SamTextReader() { stopThreads(); }

void SamTextReader::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_all();
  filled_.notify_all();
  parsed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool SamTextReader::readBlock(Block& block) {
  block.records.clear();
  block.nameEnds.clear();
  block.names.clear();
  block.badRecord = block.readError = block.last = false;
  block.text.swap(carry_);
  carry_.clear();
  while (true) {
    const std::size_t had = block.text.size();
    block.text.resize(had + kBlockBytes);
    const std::int64_t got = readText(file_, block.text.data() + had, kBlockBytes);
    block.text.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) {
      block.readError = got < 0;
      block.last = true;
      if (block.readError) {
        // Only the whole lines before the failure are records; the error follows them.
        const void* lineEnd = ::memrchr(block.text.data(), '\n', block.text.size());
        block.text.resize(
            lineEnd == nullptr ? 0 : static_cast<const char*>(lineEnd) - block.text.data() + 1);
      } else if (!block.text.empty() && block.text.back() != '\n') {
        block.text += '\n';  // a last line without its line feed
      }
      return false;
    }
    if (block.text.size() < kBlockBytes) continue;
    const void* lineEnd = ::memrchr(block.text.data() + had, '\n', block.text.size() - had);
    if (lineEnd == nullptr) continue;  // a line longer than the block so far
    const std::size_t whole = static_cast<const char*>(lineEnd) - block.text.data() + 1;
    carry_.assign(block.text, whole, std::string::npos);
    block.text.resize(whole);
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
    if (!more) return;
  }
}

void SamTextReader::parseBlock(Block& block, bam1_t* record) {
  char* line = block.text.data();
  char* const end = line + block.text.size();
  while (line < end) {
    char* const lineEnd = static_cast<char*>(std::memchr(line, '\n', end - line));
    std::size_t length = lineEnd - line;
    if (length > 0 && line[length - 1] == '\r') --length;
    line[length] = '\0';
    kstring_t text = {length, length + 1, line};
    if (sam_parse1(&text, header_, record) < 0) {
      block.badRecord = true;
      return;
    }
    block.records.push_back(toAlignmentRecord(record));
    block.names.append(readNameOf(record));
    block.nameEnds.push_back(static_cast<std::uint32_t>(block.names.size()));
    line = lineEnd + 1;
  }
}

void SamTextReader::parseLoop() {
  bam1_t* record = bam_init1();
  while (record != nullptr) {
    Block* block = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      filled_.wait(lock, [&] { return stop_ || slot(toParse_).state == State::kRead; });
      if (stop_) break;
      block = &slot(toParse_++);
      block->state = State::kParsing;
    }
    parseBlock(*block, record);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->state = State::kParsed;
    }
    parsed_.notify_one();  // only `next` waits for it
  }
  bam_destroy1(record);
}

SamStep SamTextReader::next(std::string_view& name, AlignmentRecord& record) {
  while (true) {
    if (!holding_) {
      std::unique_lock<std::mutex> lock(mutex_);
      parsed_.wait(lock, [&] { return slot(toConsume_).state == State::kParsed; });
      holding_ = true;
      inBlock_ = 0;
    }
    const Block& block = slot(toConsume_);
    if (inBlock_ < block.records.size()) {
      const std::size_t start = inBlock_ == 0 ? 0 : block.nameEnds[inBlock_ - 1];
      name = std::string_view(block.names).substr(start, block.nameEnds[inBlock_] - start);
      record = block.records[inBlock_++];
      return SamStep::kRecord;
    }
    if (block.badRecord) return SamStep::kBadRecord;
    if (block.readError) return SamStep::kReadError;
    if (block.last) return SamStep::kEnd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot(toConsume_).state = State::kFree;
      holding_ = false;
      ++toConsume_;
    }
    freed_.notify_one();
  }
}

}  // namespace talvo::convert
