/*
 * Reduces htslib records to plain fields and finds, from the SAM text, reference names that htslib
 * could not match to the header.
 */
#include "convert/alignment_fields.hpp"

#include <cstddef>
#include <cstdint>

namespace talvo::convert {
namespace {

bool isIntegerTag(std::uint8_t type) {
  return type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'i' || type == 'I';
}

/// Field `number` (from 0) of a SAM line whose fields end in a tab or a NUL.
std::string_view fieldOf(std::string_view line, int number) {
  // A start of line.size() + 1 marks a line that ran out of fields: for field 2 of "A\tB" (3
  // bytes) it goes 0, 2, 4, and 4 > 3 gives an empty view.
  std::size_t start = 0;
  for (int f = 0; f < number && start <= line.size(); ++f) {
    // The explicit length 2 keeps the NUL in the set; without it the literal would end there.
    const std::size_t end = line.find_first_of(std::string_view("\t\0", 2), start);
    start = end == std::string_view::npos ? line.size() + 1 : end + 1;
  }
  if (start > line.size()) return {};
  const std::size_t end = line.find_first_of(std::string_view("\t\0", 2), start);
  return line.substr(start, end == std::string_view::npos ? line.size() - start : end - start);
}

}  // namespace

std::string unknownReference(std::string_view line, const bam1_t* b) {
  std::string_view name;
  // A negative tid also stands for a plain "*", so only the text tells the two apart.
  if (b->core.tid < 0 && fieldOf(line, 2) != "*") {
    name = fieldOf(line, 2);
  } else if (b->core.mtid < 0 && fieldOf(line, 6) != "*" && fieldOf(line, 6) != "=") {
    name = fieldOf(line, 6);
  } else {
    return {};
  }
  return "the alignment names the reference '" + std::string(name) +
         "', which no @SQ line of the header gives";
}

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
    // The type is checked first because bam_aux2i returns 0 for a non-integer tag, which would
    // pass for a real score.
    if (score != nullptr && isIntegerTag(*score)) {
      record.hasScore = true;
      record.score = bam_aux2i(score);
    }
  }
  return record;
}

}  // namespace talvo::convert
