#pragma once

#include <htslib/sam.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "convert/plain_sam_line.hpp"
#include "convert/record_blocks.hpp"

namespace talvo::convert {

/// A block of whole SAM lines as parsed, and what the block work made of its records.
struct SamBlock {
  RecordBlock records;     // one per line, up to a line that does not parse
  BlockHits hits;          // set by the block work
  bool badRecord = false;  // the line after the parsed records does not parse
  std::string refusal;     // what is wrong with it, when more than that it is no SAM record
  bool readError = false;  // the input cannot be read after these lines
  bool last = false;       // no block follows
};

/// The work done on each block after parsing, on the parsing thread.
using BlockWork = std::function<void(SamBlock&)>;

/// Reads the records of a SAM text file (plain, gzip or BGZF) after its header on threads of
/// its own: one thread reads blocks of whole lines, `workers` threads parse blocks with htslib
/// and do the block work on them, and `nextBlock` hands out the blocks in the order of their
/// lines, parsing blocks itself while it waits. A line that does not parse ends the records there,
/// so the caller counts up to the very line.
class SamTextReader {
 public:
  /// `file` must have had its header read through `header`, whose reference tables must be
  /// built (any name lookup builds them); both outlive the reader. `makeWork` gives each worker,
  /// and the caller's thread, its block work; it is called here, on the calling thread.
  /// `directFd`, when not -1, is the descriptor of `file`'s uncompressed text (a pipe, say),
  /// which the reader then reads itself after htslib's buffer, so that a stop wakes it at once
  /// rather than after the writer's next MiB.
  SamTextReader(htsFile* file, sam_hdr_t* header, int workers,
                const std::function<BlockWork()>& makeWork, int directFd = -1);
  /// Stops and joins the threads, wherever they are.
  ~SamTextReader();
  SamTextReader(const SamTextReader&) = delete;
  SamTextReader& operator=(const SamTextReader&) = delete;

  /// The next block, parsed and worked on; the block returned before goes back to the reader.
  /// Not to be called after a block that is the last, holds a bad record or a read error.
  /// Rethrows what the block work threw.
  const SamBlock& nextBlock();

 private:
  enum class State { kFree, kRead, kParsing, kParsed };
  /// Bytes that grow without being cleared first.
  struct Text {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
    void reserve(std::size_t wanted);
  };
  struct Block {
    Text text;  // whole lines, each ending in a line feed
    SamBlock parsed;
    std::exception_ptr failure;  // what parsing or the block work threw
    State state = State::kFree;
  };
  struct RecordDeleter {
    void operator()(bam1_t* record) const { bam_destroy1(record); }
  };

  void stopThreads();
  /// Reads up to `size` bytes of the text after the header; 0 at the end or on a stop,
  /// negative on an error.
  std::int64_t readText(char* buffer, std::size_t size);
  void readLoop();
  void parseLoop(BlockWork& blockWork, bam1_t* record);
  void work(Block& block, BlockWork& blockWork, bam1_t* record);
  bool readBlock(Block& block);
  void parseBlock(Block& block, bam1_t* record);
  Block& slot(std::uint64_t number) { return blocks_[number % blocks_.size()]; }

  htsFile* file_;
  sam_hdr_t* header_;
  std::unique_ptr<ReferenceNumbers> references_;  // for plain lines; none: htslib reads all
  std::vector<Block> blocks_;
  // One per worker, and the last for the thread of `nextBlock`.
  std::vector<BlockWork> works_;
  std::vector<std::unique_ptr<bam1_t, RecordDeleter>> records_;
  std::string carry_;  // the start of a line whose end is not read yet
  std::mutex mutex_;
  std::condition_variable freed_;   // a block was consumed: the reader may fill it
  std::condition_variable filled_;  // a block was read: a worker may parse it
  std::condition_variable parsed_;  // a block was parsed: `nextBlock` may go on
  std::uint64_t toParse_ = 0;       // the next block for a worker
  std::uint64_t toConsume_ = 0;     // the block `nextBlock` hands out next or holds
  bool holding_ = false;            // the caller holds block toConsume_
  bool stop_ = false;
  std::atomic<bool> stopping_{false};  // stop_ for the reader between its reads
  int directFd_;
  int wake_[2] = {-1, -1};  // a pipe whose reading end wakes the reader's wait for the text
  std::vector<std::thread> threads_;
};

}  // namespace talvo::convert
