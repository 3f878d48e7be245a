#pragma once

#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/sam_text_reader.hpp"
#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// An open SAM, BAM or CRAM file with its header, read record by record.
class AlignmentInput {
 public:
  /// Opens `path` ("-": standard input) and reads its header; with `pool`, the records are
  /// decoded (BAM, CRAM) or parsed (SAM, by as many threads as the pool has) on its threads,
  /// as readOnThreads(pool, its size) sets. Throws InputError naming the file.
  AlignmentInput(const std::string& path, htsThreadPool* pool);

  /// Whether the records are SAM text, whether that text is BGZF-compressed, and whether CRAM.
  bool samText() const { return kind_ == sam; }
  bool bgzfText() const;
  bool isCram() const { return kind_ == cram; }
  /// Reads the records on threads, before the first record is read: BAM and CRAM are decoded
  /// on `pool`; SAM text is read by a thread of its own and parsed by `parsers` threads (and
  /// the caller's), its BGZF blocks inflated on `pool` when there is one.
  void readOnThreads(htsThreadPool* pool, int parsers);
  ~AlignmentInput() { release(); }
  AlignmentInput(const AlignmentInput&) = delete;
  AlignmentInput& operator=(const AlignmentInput&) = delete;

  /// Reads the next record's name and fields on this thread; false when the records end, with
  /// `error` set to the message of what ends them unless the file ended cleanly. The name is
  /// valid until the next call. Not for SAM text read on threads.
  bool next(std::string_view& name, AlignmentRecord& record, std::string& error);

  /// Whether the records are SAM text to be read on threads, by `readTextOnThreads`.
  bool textOnThreads() const { return textOnThreads_; }
  /// The reader of the SAM text on threads, each worker doing the work that `makeWork` gives.
  /// Throws when htslib could not build the header's name tables.
  std::unique_ptr<SamTextReader> readTextOnThreads(const std::function<BlockWork()>& makeWork);

  const sam_hdr_t* header() const { return header_; }
  const std::string& name() const { return name_; }
  /// The file and the line (SAM) or number (BAM, CRAM) of record `number`.
  std::string where(std::int64_t number) const;
  /// The SN: name of each @SQ line of the header text with its line number (from 1), in
  /// order. htslib keeps only the first of two @SQ lines of one name in its reference list.
  std::vector<std::pair<std::string_view, std::int64_t>> sequenceLines() const;
  /// True when the header says the records are sorted by position.
  bool sortedByCoordinate() const;

 private:
  void open(const std::string& path, htsThreadPool* pool);
  void release();
  /// Whether a BGZF input ended with its end-of-file block. htslib can only check it at open
  /// time on a file it can seek in; on a pipe, its reader marks the stream that ended without it.
  bool endMarkerSeen();

  std::string name_;
  bool readsStandardInput_;
  htsFile* file_ = nullptr;
  sam_hdr_t* header_ = nullptr;
  bam1_t* record_ = nullptr;
  bool textOnThreads_ = false;  // SAM text read by a SamTextReader, not by `next`
  int textWorkers_ = 0;         // the threads that parse it besides the caller's
  htsExactFormat kind_ = unknown_format;
  std::int64_t headerLines_ = 0;
  std::int64_t recordNumber_ = 0;
  bool nameTablesFailed_ = false;  // htslib could not build the header's name tables
};

}  // namespace talvo::convert
