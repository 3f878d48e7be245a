#pragma once

#include <cstdint>
#include <string>

#include "convert/hit_records.hpp"
#include "convert/options.hpp"

namespace talvo::convert {

/// Reads the alignments named by `options.input` (SAM, BAM or CRAM, grouped by read name) and
/// writes the hits file `options.output`: the transcript lengths, the gene and identical-sequence
/// lines when their files are given, then one record per read listing its transcripts. Throws
/// InputError with one message naming the file (and line or record) on any input error, and
/// then leaves no file under the output name. With `options.statsPath`, the statsJson of the
/// counts goes there, committed with the hits file as one set.
ConversionSummary convertAlignments(const HitsOptions& options);

/// The counts as the JSON object that --stats writes: program, version, input, output,
/// alignment_records, reads, reads_with_alignment, records_written and left_out {unaligned,
/// low_mapq, unpaired_mates} (the reads that have no record in the hits file).
std::string statsJson(const ConversionSummary& summary, const HitsOptions& options);

/// The one line that reports a finished conversion.
std::string summaryLine(const ConversionSummary& summary, bool keptUnaligned);

}  // namespace talvo::convert
