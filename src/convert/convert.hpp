#pragma once

#include <cstdint>
#include <string>

#include "convert/options.hpp"

namespace talvo::convert {

/// What a conversion read and wrote.
struct ConversionSummary {
  std::int64_t records = 0;             // alignment records read
  std::int64_t reads = 0;               // reads (fragments) seen
  std::int64_t written = 0;             // hit records written
  std::int64_t withoutTranscripts = 0;  // reads without a counted alignment
  // Reads without a counted alignment, by reason (they sum to withoutTranscripts):
  std::int64_t unaligned = 0;      // no mapped primary or secondary record that passes QC
  std::int64_t lowMapq = 0;        // every such record below --min-mapq
  std::int64_t unpairedMates = 0;  // only mates of discordant or incomplete pairs
};

/// Reads the alignments named by `options.input` (SAM, BAM or CRAM, grouped by read name) and
/// writes the hits file `options.output`: the transcript lengths, the gene and identical-sequence
/// lines when their files are given, then one record per read listing its transcripts. Throws
/// InputError with one message naming the file (and line or record) on any input error, and
/// then leaves no file under the output name.
ConversionSummary convertAlignments(const HitsOptions& options);

/// The counts as the JSON object that --stats writes: program, version, input, output,
/// alignment_records, reads, reads_with_alignment, records_written and left_out {unaligned,
/// low_mapq, unpaired_mates} (the reads that have no record in the hits file).
std::string statsJson(const ConversionSummary& summary, const HitsOptions& options);

/// The one line that reports a finished conversion.
std::string summaryLine(const ConversionSummary& summary, bool keptUnaligned);

}  // namespace talvo::convert
