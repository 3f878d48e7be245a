#pragma once

#include <span>
#include <string>
#include <vector>

#include "export/export.hpp"
#include "formats/samples_file.hpp"
#include "platform/atomic_file.hpp"

namespace talvo {

/// Transcripts whose chains writeIntervals holds at once: 32 MiB of 1024 states each.
inline constexpr std::size_t kIntervalBlockTranscripts = 4096;

/// OUTPUT_BASE.intervals.tsv
std::string intervalsName(const std::string& outputBase);

/// The posterior of one transcript's read count over the kept states.
struct CountInterval {
  double mean = 0;
  double sd = 0;    // sample standard deviation (divisor N - 1)
  double low = 0;   // the 2.5 % quantile
  double high = 0;  // the 97.5 % quantile
};

/// Mean, standard deviation and the 2.5 % and 97.5 % quantiles of `counts` (at least two
/// values): quantile p is the value at the position p x (N - 1) of the sorted values, linear
/// between the two neighbours (R's type 7). Sorts `counts`.
CountInterval countInterval(std::span<double> counts);

/// Writes the table of intervals: target_id, mean_count, sd_count, q2.5, q97.5 and ess, one
/// row per transcript of talvo's transcript table, from all kept states of `samples` with the
/// counts of the replicates (mu x length x TotalReads / 1e9). mean_count is the posterior
/// est_counts of `exported` (the mean of the same states, through talvo's log_mu_gibbs), so
/// that the two tables agree to the digit. ess is kKeptStates over the integrated
/// autocorrelation time of the log chain, as talvo's summaries take it. Reads the samples in
/// blocks of transcripts, so memory stays bounded. Throws the reader's InputError.
void writeIntervals(AtomicFile& file, const SamplesFileReader& samples, const HitsCounts& hits,
                    const std::vector<TranscriptExport>& exported,
                    std::size_t blockTranscripts = kIntervalBlockTranscripts);

}  // namespace talvo
