#pragma once

#include <htslib/sam.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// What `SamTextReader::next` found.
enum class SamStep { kRecord, kEnd, kBadRecord, kReadError };

/// Reads the records of a SAM text file (plain, gzip or BGZF) after its header on threads of
/// its own: one thread reads blocks of whole lines, `workers` threads parse blocks with htslib,
/// and `next` hands out the records in the order of their lines. A line that does not parse
/// ends the records there, so the caller counts up to the very line.
class SamTextReader {
 public:
  /// `file` must have had its header read through `header`, whose reference tables must be
  /// built (any name lookup builds them); both outlive the reader.
  SamTextReader(htsFile* file, sam_hdr_t* header, int workers);
  /// Stops and joins the threads, wherever they are.
  ~SamTextReader();
  SamTextReader(const SamTextReader&) = delete;
  SamTextReader& operator=(const SamTextReader&) = delete;

  /// The next record's name and fields; the name is valid until the next call.
  SamStep next(std::string_view& name, AlignmentRecord& record);

 private:
  enum class State { kFree, kRead, kParsing, kParsed };
  struct Block {
    std::string text;  // whole lines, each ending in a line feed
    std::vector<AlignmentRecord> records;
    std::vector<std::uint32_t> nameEnds;  // end of each record's name in `names`
    std::string names;
    bool badRecord = false;  // the line after the parsed records does not parse
    bool readError = false;  // the input cannot be read after these lines
    bool last = false;
    State state = State::kFree;
  };

  void stopThreads();
  void readLoop();
  void parseLoop();
  bool readBlock(Block& block);
  void parseBlock(Block& block, bam1_t* record);
  Block& slot(std::uint64_t number) { return blocks_[number % blocks_.size()]; }

  htsFile* file_;
  sam_hdr_t* header_;
  std::vector<Block> blocks_;
  std::string carry_;  // the start of a line whose end is not read yet
  std::mutex mutex_;
  std::condition_variable freed_;   // a block was consumed: the reader may fill it
  std::condition_variable filled_;  // a block was read: a worker may parse it
  std::condition_variable parsed_;  // a block was parsed: `next` may go on
  std::uint64_t toParse_ = 0;       // the next block for a worker
  std::uint64_t toConsume_ = 0;     // the block `next` reads from
  std::size_t inBlock_ = 0;         // the next record of that block
  bool holding_ = false;            // `next` reads from block toConsume_
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace talvo::convert
