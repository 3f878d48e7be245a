#pragma once

#include <cstdint>
#include <memory>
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

class SamplesFileReader;

/// readTalvoResults(), and with a `samplesPath`, the samples file opened into `samples` under
/// the same locks, so that tables and states come from one run of talvo.
TalvoResults readTalvoRun(const std::string& outputBase, const std::string& samplesPath,
                          std::unique_ptr<SamplesFileReader>& samples);

/// Throws InputError ("Error: the table 'NAME' does not match the hits file 'HITS': ...\n")
/// unless `results` are the tables talvo writes for `hits`: the transcript rows are the
/// transcripts of the hit records in order of first sight, the group rows the non-empty groups
/// of the header in its order, and every gene row names a gene of the header, once.
void checkResultsMatch(const HitsCounts& hits, const TalvoResults& results,
                       const std::string& hitsPath, const std::string& outputBase);

// Zero where nothing is. talvo's EM drives a transcript without reads towards 0 without reaching
// it, and its posterior mean never falls below the prior's share (about kPriorShape reads): the
// exports report such an estimate as 0, by one rule, "0 where the data's share of the estimate
// is below what the estimator can tell from nothing":
//   - an EM estimate of fewer than kNegligibleEmReads reads: the EM stops once its likelihood
//     barely moves, and leaves a transcript that it is still driving to 0 at up to a few
//     hundredths of a read;
//   - a posterior mean that the prior alone gives: with L the transcript's scaled length, the
//     mean of kKeptStates draws of Gamma(kPriorShape, rate L + kPriorRate) times L is
//     kPriorShape x L / (L + kPriorRate) with standard error sqrt(kPriorShape / kKeptStates) x
//     L / (L + kPriorRate); a posterior mean within kPriorAloneErrors of those errors above it
//     (the sampler's mean reads, posterior x (L + kPriorRate) / L - kPriorShape, below 0.10) is
//     the prior's alone. Its replicates are 0 then too.
// talvo's own tables keep every value as the estimators left it.

/// EM estimates below this many reads are exported as 0.
inline constexpr double kNegligibleEmReads = 0.01;
/// Standard errors of the mean of the prior's draws within which a posterior mean is the prior's.
inline constexpr double kPriorAloneErrors = 3;

/// True for an EM estimate of `reads` that the exports report as 0.
bool emNegligible(double reads);
/// True for a posterior mean of `reads` on a transcript of scaled length `scaledLength` (> 0) that
/// the prior alone gives, so that the exports report it as 0.
bool posteriorIsPriorAlone(double reads, double scaledLength);

/// The exported values of one transcript. `estCounts` and `tpm` come from the EM estimate,
/// the posterior ones from the posterior mean; each is 0 where the rule above says so.
struct TranscriptExport {
  std::string id;
  std::int32_t length = 0;
  double estCounts = 0;
  double tpm = 0;
  double posteriorCounts = 0;
  double posteriorTpm = 0;
  double mcse = 0;
  bool priorAlone = false;  // the posterior mean is the prior's: reported, and replicated, as 0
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
/// sum is 0; an estimate that the rule of zeros (above) reports as 0 gets est_counts and tpm 0
/// and counts in no sum. Transcripts of the header without hits get 0 for every value. A gene sums
/// its isoforms' counts and tpm; its mcse is the one of talvo's gene table, 0 when no isoform has
/// hits, and NaN when talvo's table leaves the gene out otherwise. `results` must match `hits`
/// (checkResultsMatch). Throws InputError, naming the line of talvo's transcript table under
/// `outputBase`, when a count, a tpm or a sum of them would not be a finite number.
ExportTables computeExport(const HitsCounts& hits, const TalvoResults& results,
                           const std::string& outputBase);

/// The exported file names: output base + ".abundance.tsv", ".posterior.tsv", ".gene.tsv".
std::vector<std::string> exportNames(const std::string& outputBase);

/// Writes the three exported tables, each complete under a temporary name, then renames them
/// and the finished `layout` folder, when given, into place as one set (commitTogether). Throws
/// InputError when one cannot be written or renamed; every earlier file of those names is left as
/// it was then. The complete files of `alsoCommit` join the set.
void writeExport(const std::string& outputBase, const ExportTables& tables,
                 AtomicFolder* layout = nullptr, std::span<AtomicFile* const> alsoCommit = {});

struct SalmonRequest;
struct RunFiles;

/// The files an export writes and reads, for the output rule (platform/output_rule.hpp).
RunFiles exportFiles(const std::string& hitsPath, const std::string& outputBase,
                     const SalmonRequest* salmon);

/// The whole program: checks the outputs (checkRunFiles), reads the hits file and talvo's tables
/// under `outputBase`, checks that they match and writes the exported tables; with `salmon`, also
/// the salmon layout with replicates from its samples file, swapped in after the tables, and the
/// table of posterior intervals (export/intervals.hpp), committed with them. Returns the rows
/// that were written.
ExportTables exportResults(const std::string& hitsPath, const std::string& outputBase,
                           const SalmonRequest* salmon = nullptr);

}  // namespace talvo
