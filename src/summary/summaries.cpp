#include "summary/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <span>
#include <stdexcept>

#include "formats/run_constants.hpp"
#include "parallel/partition.hpp"
#include "parallel/region_failure.hpp"
#include "parallel/thread_team.hpp"
#include "summary/autocorrelation.hpp"

namespace talvo {
namespace {

using Members = std::vector<std::vector<std::int32_t>>;

constexpr std::size_t kStates = kKeptStates;
constexpr std::size_t kChainBytes = kStates * sizeof(double);
// 1 / 1024, the mean's factor, and 1 / 8192: powers of two, so exact.
constexpr double kInverseKeptStates = 1.0 / kKeptStates;
constexpr double kInverseIterations = 1.0 / kGibbsIterations;
// States read together for a block of groups or genes.
constexpr std::size_t kStatesPerBatch = 8;

/// Calls `work(i)` for every item i < n, in parallel on the free CPUs: each item's result depends
/// on that item alone, so the values are the same for any number of threads, and a thread held up
/// leaves its items to the others. `work` must not throw.
template <typename Work>
void forEachItem(std::size_t n, const Work& work) {
  const auto items = static_cast<std::int32_t>(n);
  inFreeTeam([&](ThreadTeam::Member& member, int blocks) {
    member.forEachBlock([&](int block) {
      const Block share = blockRange(items, blocks, block);
      for (std::int32_t i = share.begin; i < share.end; ++i) work(static_cast<std::size_t>(i));
    });
  });
}

/// How the budget is spent: chains per block, and states read together for a block of groups
/// or genes, whose values of one state span at most nT transcripts.
struct BlockPlan {
  std::size_t transcriptChains;  // transcripts per block
  std::size_t memberStates;      // states per batch for groups and genes
  std::size_t memberChains;      // groups or genes per block
};

BlockPlan planBlocks(std::size_t budgetBytes, std::size_t itemsWithHits, std::size_t nT) {
  const std::size_t cap = std::min(budgetBytes, itemsWithHits * kChainBytes);
  BlockPlan plan{};
  // A transcript block holds its chains and a batch of its states' values (readChains).
  plan.transcriptChains = std::max<std::size_t>(1, cap / (kChainBytes + 8 * sizeof(double)));
  // A batch of states for groups and genes takes at most an eighth of the budget.
  const std::size_t rowBytes = std::max<std::size_t>(1, nT) * sizeof(double);
  plan.memberStates = std::clamp<std::size_t>(cap / 8 / rowBytes, 1, kStatesPerBatch);
  const std::size_t staging = plan.memberStates * rowBytes;
  plan.memberChains = std::max<std::size_t>(1, cap > staging ? (cap - staging) / kChainBytes : 0);
  return plan;
}

/// Per chain (item-major, overwritten): the log of the mean of its values, summed in state
/// order, and the standard error of the mean of its logs from sokal. A failed sokal, reported
/// here after the parallel loop, gives the standard error kKeptStates.
/// Also the integrated autocorrelation times into `tau` when it is not empty (infinite for a
/// failed sokal).
void summariseChains(std::span<double> chains, std::span<double> logMeans, std::span<double> mcse,
                     std::span<double> tau = {}) {
  const std::size_t count = logMeans.size();
  std::vector<int> codes(count, 0);
  forEachItem(count, [&](std::size_t i) {
    double* chain = chains.data() + i * kStates;
    double sum = 0.0;
    for (std::size_t s = 0; s < kStates; ++s) {
      sum += chain[s];
      chain[s] = std::log(chain[s]);
    }
    logMeans[i] = std::log(sum * kInverseKeptStates);
    const int length = kKeptStates;
    double variance = 0.0, time = 0.0;
    int window = 0;
    codes[i] = sokalWithoutMessage(&length, chain, &variance, &time, &window);
    // tau * variance / 1024, written as the thinning interval over the number of iterations.
    mcse[i] = std::sqrt(time * variance * kGibbsThinning * kInverseIterations);
    if (!tau.empty()) tau[i] = time;
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (codes[i] == 0) continue;
    std::cerr << autocorrelationMessage(codes[i]) << '\n' << std::flush;
    mcse[i] = static_cast<double>(kKeptStates);
    if (!tau.empty()) tau[i] = std::numeric_limits<double>::infinity();
  }
}

void summariseTranscripts(const SampleTrace& trace, std::size_t blockChains, LevelSummary& level,
                          std::vector<double>& tau) {
  const std::size_t nT = level.emValue.size();
  level.logMuGibbs.resize(nT);
  level.mcse.resize(nT);
  tau.resize(nT);
  std::vector<double> chains(std::min(blockChains, nT) * kStates);
  for (std::size_t first = 0; first < nT; first += blockChains) {
    const std::size_t count = std::min(blockChains, nT - first);
    const std::span<double> block(chains.data(), count * kStates);
    trace.readChains(first, count, block);
    summariseChains(block, std::span<double>(level.logMuGibbs.data() + first, count),
                    std::span<double>(level.mcse.data() + first, count),
                    std::span<double>(tau.data() + first, count));
  }
}

/// What a group or gene without members reports: the summary of a chain of zeros.
void summariseSilent(double& logMean, double& mcse) {
  std::vector<double> zeros(kStates, 0.0);
  summariseChains(zeros, std::span<double>(&logMean, 1), std::span<double>(&mcse, 1));
}

/// The values of one batch of states for the transcripts [lowest, lowest + range): state
/// first + k at data[k * range].
struct BatchRows {
  double* data;
  std::int32_t lowest;
  std::size_t range;
  std::size_t first;      // the batch's first state
  std::int32_t together;  // states in the batch
};

/// Block `block` of `blocks` of reading a batch's states, one pread each.
void readBatchBlock(const SampleTrace& trace, const BatchRows& batch, int block, int blocks) {
  const Block states = blockRange(batch.together, blocks, block);
  for (std::int32_t k = states.begin; k < states.end; ++k) {
    const auto row = static_cast<std::size_t>(k);
    trace.readState(batch.first + row, static_cast<std::size_t>(batch.lowest),
                    std::span<double>(batch.data + row * batch.range, batch.range));
  }
}

/// Block `block` of `blocks` of the items' sums for a batch's states, members in list order.
void sumBatchBlock(const Members& members, std::span<const std::size_t> items,
                   const BatchRows& batch, std::span<double> chains, int block, int blocks) {
  const Block share = blockRange(static_cast<std::int32_t>(items.size()), blocks, block);
  for (std::int32_t i = share.begin; i < share.end; ++i) {
    double* chain = chains.data() + static_cast<std::size_t>(i) * kStates + batch.first;
    const auto& list = members[items[static_cast<std::size_t>(i)]];
    for (std::int32_t k = 0; k < batch.together; ++k) {
      const double* row = batch.data + static_cast<std::size_t>(k) * batch.range;
      double sum = 0.0;
      for (const std::int32_t t : list) sum += row[t - batch.lowest];
      chain[k] = sum;
    }
  }
}

/// The chains of `items` (each the sum of its members' values, in list order), for the states
/// of the trace read `batch` at a time. One team on the free CPUs works through all batches,
/// reading a batch's states in one phase and summing them in the next, so that the hundreds of
/// short steps meet at the team's barrier rather than each starting a parallel region of its own.
void sumMemberChains(const SampleTrace& trace, const Members& members,
                     std::span<const std::size_t> items, std::size_t batch,
                     std::vector<double>& rows, std::span<double> chains) {
  std::int32_t lowest = members[items[0]][0], highest = lowest;
  for (const std::size_t item : items) {
    for (const std::int32_t t : members[item]) {
      lowest = std::min(lowest, t);
      highest = std::max(highest, t);
    }
  }
  const auto range = static_cast<std::size_t>(highest - lowest) + 1;
  rows.resize(batch * range);
  RegionFailure failure;
  inFreeTeam([&](ThreadTeam::Member& member, int blocks) {
    for (std::size_t first = 0; first < kStates; first += batch) {
      const auto together = static_cast<std::int32_t>(std::min(batch, kStates - first));
      const BatchRows states{rows.data(), lowest, range, first, together};
      member.forEachBlock(
          [&](int block) { failure.guard([&] { readBatchBlock(trace, states, block, blocks); }); });
      member.endPhase();
      if (failure.failed()) return;
      member.forEachBlock(
          [&](int block) { sumBatchBlock(members, items, states, chains, block, blocks); });
      // Every sum of this batch is done before the next batch's states overwrite the rows.
      member.endPhase();
    }
  });
  failure.rethrowIfFailed();
}

void summariseMembers(const SampleTrace& trace, const std::vector<double>& mu_em,
                      const Members& members, const BlockPlan& plan, LevelSummary& level) {
  const std::size_t n = members.size();
  level.emValue.assign(n, 0.0);
  level.logMuGibbs.resize(n);
  level.mcse.resize(n);
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::int32_t t : members[i]) level.emValue[i] += mu_em[t];
    if (!members[i].empty()) active.push_back(i);
  }
  if (active.size() < n) {
    double logMean = 0.0, mcse = 0.0;
    summariseSilent(logMean, mcse);
    for (std::size_t i = 0; i < n; ++i) {
      if (!members[i].empty()) continue;
      level.logMuGibbs[i] = logMean;
      level.mcse[i] = mcse;
    }
  }
  const std::size_t blockChains = std::min(plan.memberChains, active.size());
  std::vector<double> chains(blockChains * kStates), rows, logMeans(blockChains), mcse(blockChains);
  for (std::size_t first = 0; first < active.size(); first += blockChains) {
    const std::size_t count = std::min(blockChains, active.size() - first);
    const std::span<const std::size_t> items(active.data() + first, count);
    const std::span<double> block(chains.data(), count * kStates);
    sumMemberChains(trace, members, items, plan.memberStates, rows, block);
    summariseChains(block, std::span<double>(logMeans.data(), count),
                    std::span<double>(mcse.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
      level.logMuGibbs[items[i]] = logMeans[i];
      level.mcse[items[i]] = mcse[i];
    }
  }
}

std::size_t countWithMembers(const Members& members, std::size_t nT) {
  std::size_t count = 0;
  for (const auto& list : members) {
    for (const std::int32_t t : list) {
      if (t < 0 || static_cast<std::size_t>(t) >= nT) {
        throw std::out_of_range("summarise: member number out of range");
      }
    }
    count += list.empty() ? 0 : 1;
  }
  return count;
}

}  // namespace

Summaries summarise(const SampleTrace& trace, const std::vector<double>& mu_em,
                    const Members& groupMembers, const Members& geneMembers,
                    std::size_t budgetBytes) {
  const std::size_t nT = mu_em.size();
  if (trace.stateCount() != kStates || trace.transcriptCount() != nT) {
    throw std::invalid_argument("summarise: the trace does not match mu_em");
  }
  const std::size_t itemsWithHits =
      nT + countWithMembers(groupMembers, nT) + countWithMembers(geneMembers, nT);
  const BlockPlan plan = planBlocks(budgetBytes, itemsWithHits, nT);

  Summaries result;
  result.transcripts.emValue = mu_em;
  summariseTranscripts(trace, plan.transcriptChains, result.transcripts, result.transcriptTau);
  summariseMembers(trace, mu_em, groupMembers, plan, result.groups);
  summariseMembers(trace, mu_em, geneMembers, plan, result.genes);
  return result;
}

}  // namespace talvo
