#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "export/export.hpp"
#include "formats/run_constants.hpp"
#include "formats/samples_file.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {

// The folder OUTPUT_BASE.salmon/ that tximport(type = "salmon") reads with its inferential
// replicates:
//   quant.sf                       Name Length EffectiveLength TPM NumReads (posterior means)
//   cmd_info.json                  without it tximport returns no replicates
//   aux_info/meta_info.json        num_targets, num_bootstraps, samp_type "gibbs", read counts
//   aux_info/bootstrap/names.tsv.gz  the ids of quant.sf's rows, tab-separated on one line
//   aux_info/bootstrap/bootstraps.gz the replicates: native doubles, replicate after replicate,
//                                  each the read counts of one kept state in quant.sf's row order

inline constexpr int kDefaultReplicates = 100;
inline constexpr int kMaxReplicates = kKeptStates;

/// What `talvo-export --samples FILE --replicates N` asks for.
struct SalmonRequest {
  std::string samplesPath;
  int replicates = kDefaultReplicates;
  std::string mappingStatsPath;  // talvo-hits --stats; empty: the hits file's own counts
};

/// How messages name the salmon layout folder and its files.
inline constexpr const char* kLayoutWhat = "the salmon layout";

/// The reads that meta_info.json reports, and the fragment lengths where they are known.
struct MappingCounts {
  std::int64_t processed = 0;  // reads given to the aligner's output
  std::int64_t mapped = 0;     // reads with a counted alignment
  // Where the counts above are the mapper's: talvo-hits' own counts of its input (else -1).
  std::int64_t converted = -1;
  std::int64_t convertedMapped = -1;
  std::optional<double> fragLengthMean;
  std::optional<double> fragLengthSd;
};

/// The counts of a stats file of talvo-hits (its "reads" and "reads_with_alignment"); where
/// the file also holds the mapper's counts of the sample's reads ("mapper_reads" and
/// "mapper_reads_mapped", as the workflow adds them), those, with talvo-hits' beside them; and
/// its "frag_length_mean" and "frag_length_sd" when it has them. Throws InputError naming the
/// file when it cannot be read, lacks the counts, or a count is not plain decimal digits (1.5e3)
/// or a length not a finite number of zero or more.
MappingCounts readMappingStats(const std::string& path);

/// OUTPUT_BASE.salmon
std::string salmonFolderName(const std::string& outputBase);

/// The kept state that replicate `i` of `replicates` is: floor(i x states / replicates).
std::uint64_t replicateState(int i, int replicates, std::uint64_t states);

/// Throws InputError unless the samples file belongs to the hits file: its transcript count and
/// id checksum are those of the transcripts of the hits file's reads, and it holds 1024 states.
void checkSamplesMatch(const SamplesHeader& header, const HitsCounts& hits,
                       const std::string& samplesPath, const std::string& hitsPath);

/// The folder OUTPUT_BASE.salmon under its temporary name, to be committed with the exports.
std::unique_ptr<AtomicFolder> stageSalmonFolder(const std::string& outputBase);

/// Writes the salmon layout of `tables` and the replicates from `samples` into `folder`.
/// Throws InputError when a file cannot be written, or when the means of the samples do not
/// give the log_mu_gibbs of talvo's transcript table (the samples of another run).
void writeSalmonLayout(AtomicFolder& folder, const HitsCounts& hits, const TalvoResults& results,
                       const ExportTables& tables, const SamplesFileReader& samples,
                       const SalmonRequest& request, const std::string& hitsPath,
                       const std::string& outputBase);

}  // namespace talvo
