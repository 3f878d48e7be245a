/*
 * Copies the fields of an htslib record into an AlignmentRecord, with the alignment score only for
 * mapped records.
 */
#include "convert/alignment_fields.hpp"

#include <cstdint>

namespace talvo::convert {
namespace {

bool isIntegerTag(std::uint8_t type) {
  return type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'i' || type == 'I';
}

}  // namespace

AlignmentRecord toAlignmentRecord(const bam1_t* b) {
  AlignmentRecord record;
  record.reference = b->core.tid;
  record.mateReference = b->core.mtid;
  record.position = b->core.pos;
  record.matePosition = b->core.mpos;
  record.end = bam_endpos(b);
  record.flag = b->core.flag;
  record.mapq = b->core.qual;
  if ((record.flag & BAM_FUNMAP) == 0) {
    const std::uint8_t* score = bam_aux_get(b, "AS");
    // bam_aux_get points at the tag's type byte, so an AS tag of another type, such as a float,
    // leaves the record without a score.
    if (score != nullptr && isIntegerTag(*score)) {
      record.hasScore = true;
      record.score = bam_aux2i(score);
    }
  }
  return record;
}

}  // namespace talvo::convert
