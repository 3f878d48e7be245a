#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/result_table.hpp"
#include "input/hits_header.hpp"
#include "input/transcript_index.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {

/// What the export needs of a hits file: its header, its transcripts numbered as talvo numbers
/// them, and its reads.
struct HitsCounts {
  HitsHeader header;
  TranscriptIndex index;
  std::int64_t totalReads = 0;  // every read record, as talvo counts them (`TotalReads`)
  std::int64_t hitReads = 0;    // the records that name at least one transcript
};

/// Reads the hits file at `path` with talvo's own reader. Throws its InputErrors.
HitsCounts countHits(const std::string& path);

/// talvo's three result tables, as read from the files.
struct TalvoResults {
  std::vector<ResultRow> transcripts;
  std::vector<ResultRow> groups;
  std::vector<ResultRow> genes;
};

/// Reads the three tables that talvo wrote under `outputBase`, holding the folder's lock shared
/// so that no run of talvo renames a new set in between. Throws InputError when one is missing
/// or malformed.
TalvoResults readTalvoResults(const std::string& outputBase);

/// Throws InputError ("Error: the table 'NAME' does not match the hits file 'HITS': ...\n")
/// unless `results` are the tables talvo writes for `hits`: the transcript rows are the
/// transcripts of the hit records in order of first sight, the group rows the non-empty groups
/// of the header in its order, and every gene row names a gene of the header.
void checkResultsMatch(const HitsCounts& hits, const TalvoResults& results,
                       const std::string& hitsPath, const std::string& outputBase);

/// The exported values of one transcript. `estCounts` and `tpm` come from the EM estimate,
/// the posterior ones from the posterior mean.
struct TranscriptExport {
  std::string id;
  std::int32_t length = 0;
  double estCounts = 0;
  double tpm = 0;
  double posteriorCounts = 0;
  double posteriorTpm = 0;
  double mcse = 0;
};

/// The exported values of one gene: sums over its isoforms, and the standard error of talvo's
/// gene table.
struct GeneExport {
  std::string id;
  double estCounts = 0;
  double tpm = 0;
  double posteriorCounts = 0;
  double mcse = 0;
};

/// The rows of the exported tables.
struct ExportTables {
  std::vector<TranscriptExport> transcripts;  // every transcript of the header, by id
  std::vector<GeneExport> genes;              // every gene of the header, by id
};

/// Turns talvo's log estimates into counts and TPM. A transcript with mu = exp(log value) gets
/// est_counts = mu x length x TotalReads / 1e9 and tpm = 1e6 x mu / (sum of mu), or 0 when that
/// sum is 0. Transcripts of the header without hits get 0 for every value. A gene sums its
/// isoforms' counts and tpm (an isoform listed twice counts twice); its mcse is the one of
/// talvo's gene table, 0 when no isoform has hits, and NaN when talvo's table leaves the gene
/// out otherwise. `results` must match `hits` (checkResultsMatch).
ExportTables computeExport(const HitsCounts& hits, const TalvoResults& results);

/// The exported file names: output base + ".abundance.tsv", ".posterior.tsv", ".gene.tsv".
std::vector<std::string> exportNames(const std::string& outputBase);

/// Writes the three exported tables, each complete under a temporary name, then renames them
/// and the finished `layout` folder, when given, into place as one set (commitTogether). Throws
/// InputError when one cannot be written or renamed; every earlier file of those names is left as
/// it was then. The complete files of `alsoCommit` join the set.
void writeExport(const std::string& outputBase, const ExportTables& tables,
                 AtomicFolder* layout = nullptr, std::span<AtomicFile* const> alsoCommit = {});

struct SalmonRequest;

/// The whole program: reads the hits file and talvo's tables under `outputBase`, checks that they
/// match and writes the exported tables; with `salmon`, also the salmon layout with replicates
/// from its samples file, swapped in after the tables, and the table of posterior intervals
/// (export/intervals.hpp), committed with them. Returns the rows that were written.
ExportTables exportResults(const std::string& hitsPath, const std::string& outputBase,
                           const SalmonRequest* salmon = nullptr);

}  // namespace talvo
