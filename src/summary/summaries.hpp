#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/transcript_index.hpp"

namespace talvo {

/// Kept Gibbs states per item: the chain of item i is at [i * kTraceSamples, (i + 1) *
/// kTraceSamples).
inline constexpr std::size_t kTraceSamples = 1024;

/// The numbers of one level (transcripts, groups or genes), indexed like that level's items.
struct LevelSummary {
  std::vector<double> emValue;     // mu_em, or the sum of the members' mu_em (unlogged)
  std::vector<double> logMuGibbs;  // log of the posterior mean
  std::vector<double> mcse;        // Monte Carlo standard error of the mean of the log chain
};

struct Summaries {
  LevelSummary transcripts;
  LevelSummary groups;
  LevelSummary genes;
};

/// Reads the kept states back from the trace at `path`: returns nT x 1024 values, item-major
/// (sample s of transcript t at t * 1024 + s); the k-th number of the file is sample k / nT of
/// transcript k mod nT, and any run of white space separates numbers. Throws InputError (status 1)
/// when the trace cannot be opened (naming "ifs.good()") or read, or when it does not hold exactly
/// 1024 * nT numbers.
std::vector<double> readTrace(const std::string& path, std::int32_t nT);

/// The transcript numbers of each member list, in order; ids without a number are dropped and
/// an id listed twice is kept twice.
std::vector<std::vector<std::int32_t>> memberNumbers(
    const std::vector<std::vector<std::string>>& memberIds, const TranscriptIndex& index);

/// Sums the chains per group and per gene, takes means, logs and standard errors through sokal.
/// `transcriptSamples` is the buffer of readTrace (mu_em.size() x 1024 values); it is consumed
/// and every buffer is released as soon as its level's standard errors are known. Member numbers
/// must lie in [0, mu_em.size()).
Summaries summarise(std::vector<double> transcriptSamples, const std::vector<double>& mu_em,
                    const std::vector<std::vector<std::int32_t>>& groupMembers,
                    const std::vector<std::vector<std::int32_t>>& geneMembers);

}  // namespace talvo
