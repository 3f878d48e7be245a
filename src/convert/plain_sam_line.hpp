#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert/reference_numbers.hpp"
#include "convert/transcript_selection.hpp"

namespace talvo::convert {

/// Reads the fields that the selection needs from one SAM line (without its line feed) of the
/// plainest form that mappers write: a read name, decimal numbers in plain ranges, references
/// named in the header, a CIGAR string that the sequence matches, and tags of types A, i and Z
/// only, each once. Such a line is one that htslib parses too, to the same fields. Returns
/// false for a line of any other form, which htslib then parses: talvo-hits accepts and rejects
/// the very lines htslib does.
/// `lastReference` is a reference number to try before the lookup (-1: none); a line that is
/// read sets it to the line's reference.
bool parsePlainLine(std::string_view line, const ReferenceNumbers& references,
                    std::string_view& name, AlignmentRecord& record, std::int32_t& lastReference);
/// The same without a number to try first.
inline bool parsePlainLine(std::string_view line, const ReferenceNumbers& references,
                           std::string_view& name, AlignmentRecord& record) {
  std::int32_t none = -1;
  return parsePlainLine(line, references, name, record, none);
}

}  // namespace talvo::convert
