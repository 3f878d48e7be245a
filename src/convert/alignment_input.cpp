#include "convert/alignment_input.hpp"

#include <htslib/bgzf.h>
#include <htslib/tbx.h>  // hts_get_bgzfp
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "convert/alignment_fields.hpp"
#include "convert/input_pipe.hpp"

namespace talvo::convert {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw InputError("talvo-hits: " + message + "\n");
}

}  // namespace

AlignmentInput::AlignmentInput(const std::string& path, htsThreadPool* pool)
    : name_(path == "-" ? "standard input" : path), readsStandardInput_(path == "-") {
  try {
    open(path, pool);
  } catch (...) {
    release();
    throw;
  }
}

bool AlignmentInput::next(std::string_view& name, AlignmentRecord& record, std::string& error) {
  ++recordNumber_;
  const int status = sam_read1(file_, header_, record_);
  if (status >= 0 && kind_ == sam && (record_->core.tid < 0 || record_->core.mtid < 0)) {
    // htslib leaves the parsed line in its buffer (with NULs for tabs) but sets its length to
    // 0; a parsed line has all 11 fields, so the two names lie within the buffer.
    const std::string refusal =
        unknownReference(std::string_view(file_->line.s, file_->line.m), record_);
    if (!refusal.empty()) {
      error = where(recordNumber_) + ": " + refusal;
      return false;
    }
  }
  if (status >= 0) {
    name = readNameOf(record_);
    record = toAlignmentRecord(record_);
    return true;
  }
  if (status < -1) {
    error = where(recordNumber_) +
            (kind_ == sam ? ": not a valid SAM record" : ": truncated or corrupt data");
  } else if (kind_ == bam && !endMarkerSeen()) {
    error = name_ + ": truncated file (its end-of-file marker is missing)";
  }
  return false;
}

std::unique_ptr<SamTextReader> AlignmentInput::readTextOnThreads(
    const std::function<BlockWork()>& makeWork) {
  if (nameTablesFailed_) fail(name_ + ": cannot read the header");
  // Standard input is read through its descriptor, so that a stop never waits for the writer.
  return std::make_unique<SamTextReader>(file_, header_, textWorkers_, makeWork,
                                         readsStandardInput_ ? STDIN_FILENO : -1);
}

std::string AlignmentInput::where(std::int64_t number) const {
  if (kind_ == sam) return name_ + ", line " + std::to_string(headerLines_ + number);
  return name_ + ", record " + std::to_string(number);
}

std::vector<std::pair<std::string_view, std::int64_t>> AlignmentInput::sequenceLines() const {
  std::vector<std::pair<std::string_view, std::int64_t>> lines;
  const std::string_view text(sam_hdr_str(header_), sam_hdr_length(header_));
  std::int64_t number = 1;
  for (std::size_t at = 0; at < text.size(); ++number) {
    const std::size_t feed = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, feed - at);
    at = feed + 1;
    if (!line.starts_with("@SQ\t")) continue;
    const std::size_t sn = line.find("\tSN:");
    if (sn == std::string_view::npos) continue;
    const std::string_view name = line.substr(sn + 4);
    lines.emplace_back(name.substr(0, name.find('\t')), number);
  }
  return lines;
}

bool AlignmentInput::sortedByCoordinate() const {
  kstring_t order = KS_INITIALIZE;
  const bool coordinate =
      sam_hdr_find_tag_hd(header_, "SO", &order) == 0 && std::strcmp(order.s, "coordinate") == 0;
  ks_free(&order);
  return coordinate;
}

void AlignmentInput::open(const std::string& path, htsThreadPool* pool) {
  file_ = hts_open(path.c_str(), "r");
  if (file_ == nullptr) fail("cannot open " + name_ + ": " + std::strerror(errno));
  widenInputPipe(path);
  const htsFormat* format = hts_get_format(file_);
  kind_ = format->format;
  if (format->category != sequence_data || (kind_ != sam && kind_ != bam && kind_ != cram)) {
    fail(name_ + ": not a SAM, BAM or CRAM file");
  }
  if (hts_check_EOF(file_) == 0) {
    fail(name_ + ": truncated file (its end-of-file marker is missing)");
  }
  if (kind_ == cram) {
    // Only these fields are used, so CRAM records decode without their reference sequence.
    hts_set_opt(
        file_, CRAM_OPT_REQUIRED_FIELDS,
        SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_RNEXT | SAM_PNEXT | SAM_AUX);
    hts_set_opt(file_, CRAM_OPT_DECODE_MD, 0);
  }
  header_ = sam_hdr_read(file_);
  if (header_ == nullptr) fail(name_ + ": cannot read the header of the alignments");
  // The pool joins after the header: htslib can hang when a truncated header arrives
  // through a pipe on threads.
  if (pool != nullptr) readOnThreads(pool, hts_tpool_size(pool->pool));
  if (kind_ == sam) {
    headerLines_ =
        std::count(sam_hdr_str(header_), sam_hdr_str(header_) + sam_hdr_length(header_), '\n');
  }
  record_ = bam_init1();
}

bool AlignmentInput::bgzfText() const { return kind_ == sam && file_->format.compression == bgzf; }

void AlignmentInput::readOnThreads(htsThreadPool* pool, int parsers) {
  if (kind_ != sam) {
    if (pool != nullptr) hts_set_thread_pool(file_, pool);
    return;
  }
  if (pool != nullptr && file_->format.compression == bgzf) {
    bgzf_thread_pool(file_->fp.bgzf, pool->pool, pool->qsize);
  }
  // The header's name tables are built here, before the parsing threads look names up. htslib
  // fails to build them for two @SQ lines of one name, which the check of the references then
  // names precisely; any other failure stops the reading of the records.
  nameTablesFailed_ = sam_hdr_name2tid(header_, "") < -1;
  textOnThreads_ = true;
  textWorkers_ = std::max(parsers, 0);
}

void AlignmentInput::release() {
  if (record_ != nullptr) bam_destroy1(record_);
  if (header_ != nullptr) sam_hdr_destroy(header_);
  if (file_ != nullptr) hts_close(file_);
  record_ = nullptr;
  header_ = nullptr;
  file_ = nullptr;
}

bool AlignmentInput::endMarkerSeen() {
  const BGZF* bgzf = hts_get_bgzfp(file_);
  return bgzf == nullptr || !bgzf->no_eof_block;
}

}  // namespace talvo::convert
