#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "estimation/sample_trace.hpp"
#include "summary/autocorrelation.hpp"

namespace talvo {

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
  std::vector<double> transcriptTau;  // integrated autocorrelation time of each log chain
};

/// Memory the summaries' chain buffers may take by default.
inline constexpr std::size_t kDefaultSummaryBudget = std::size_t{256} << 20;

/// Sums the chains of the kept states per group and per gene, takes means, logs and standard
/// errors through sokal. Works through the items in blocks whose buffers fit in `budgetBytes`
/// (and in 8 KiB per item that has members with hits; at least one chain and one state's
/// values): every sum adds a group's or gene's members in list order, so the results do not
/// depend on the budget. Groups and genes without members take no buffer. `trace` must be
/// finished and hold kKeptStates states of mu_em.size() transcripts; member numbers must lie in
/// [0, mu_em.size()).
Summaries summarise(const SampleTrace& trace, const std::vector<double>& mu_em,
                    const std::vector<std::vector<std::int32_t>>& groupMembers,
                    const std::vector<std::vector<std::int32_t>>& geneMembers,
                    std::size_t budgetBytes = kDefaultSummaryBudget);

}  // namespace talvo
