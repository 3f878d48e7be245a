#pragma once

#include <htslib/sam.h>

#include <string>
#include <string_view>

#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// The fields of an htslib record that the selection reads.
AlignmentRecord toAlignmentRecord(const bam1_t* b);

/// The read name of an htslib record, without its terminating NULs.
inline std::string_view readNameOf(const bam1_t* b) {
  return std::string_view(bam_get_qname(b), b->core.l_qname - b->core.l_extranul - 1);
}

/// For a record that htslib parsed from the SAM line `line` (whose tabs it may have turned into
/// NULs): what is wrong when the line names a reference (RNAME or RNEXT) that the header does
/// not give, which htslib reads as no reference; empty otherwise.
std::string unknownReference(std::string_view line, const bam1_t* b);

}  // namespace talvo::convert
