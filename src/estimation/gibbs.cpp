#include "estimation/gibbs.hpp"

#include <gsl/gsl_randist.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <ostream>

#include "parallel/partition.hpp"
#include "parallel/team_sizer.hpp"
#include "parallel/thread_team.hpp"
#include "platform/progress_line.hpp"

namespace talvo {
namespace {

std::size_t largestCombination(const EstimationInput& input) {
  std::int32_t largest = 0;
  for (const std::int32_t size : input.sizes) largest = std::max(largest, size);
  return static_cast<std::size_t>(largest);
}

std::vector<BlockGenerator> makeGenerators(int threads) {
  std::vector<BlockGenerator> generators;
  generators.reserve(static_cast<std::size_t>(threads));
  for (int j = 0; j < threads; ++j) {
    generators.emplace_back(kGibbsSeedBase + static_cast<unsigned long>(j));
  }
  return generators;
}

// One sweep by one member of the team: its share of the allocation, the barrier after which
// every count is in, its share of the draws, and the barrier after which the new mu is whole.
// Returns false, with every member, after the allocation when `failure` is set by then.
bool sweep(const EstimationInput& input, double* mu, GibbsWorkspace& work,
           ThreadTeam::Member& member, int blocks, const std::exception_ptr& failure) {
  member.forEachBlock([&](int block) { allocateReads(input, mu, work, block, blocks); });
  member.endPhase();
  if (failure) return false;
  member.forEachBlock([&](int block) { drawMu(mu, work, input.nT(), block, blocks); });
  member.endPhase();
  return true;
}

// Sweeps that one team makes before the next starts, sized anew: about a hundred milliseconds
// on the medium bench file, tens on a small input, against the tens of microseconds that
// starting a team takes. A team that times a size makes fewer, for that size may be the slower.
constexpr int kSweepsPerTeam = 256;
constexpr int kTimingSweeps = 32;

// The member that writes the trace and the console line: the team's last thread. Combinations
// are numbered as they first appear, so the first blocks hold the frequent ones and take the
// longest, and the last the lightest; a writer held up leaves its block to a thread that is free.
bool isWriter(const ThreadTeam::Member& member) { return member.thread() == member.teamSize() - 1; }

// The run's blocks (one per thread of the default thread count unless set), never more than
// there are generators.
int gibbsBlocks(const GibbsWorkspace& work) { return std::min(runBlocks(), work.threads); }

}  // namespace

std::int64_t priorDominatedTranscripts(const std::vector<double>& scaledLengths) {
  return std::count_if(scaledLengths.begin(), scaledLengths.end(),
                       [](double length) { return length <= kPriorRate; });
}

BlockGenerator::BlockGenerator(unsigned long seed) {
  const std::size_t bytes = (gsl_rng_mt19937->size + 63) / 64 * 64;
  state_.reset(std::aligned_alloc(64, bytes));
  if (!state_) throw std::bad_alloc();
  rng_.type = gsl_rng_mt19937;
  rng_.state = state_.get();
  gsl_rng_set(&rng_, seed);
}

void allocateReads(const EstimationInput& input, const double* mu, GibbsWorkspace& work, int block,
                   int blocks) {
  gsl_rng* const rng = work.generators[static_cast<std::size_t>(block)].get();
  std::int32_t* const reads = work.threadAllocatedReads.block(block);
  double* const weights = work.weights.block(block);
  unsigned int* const counts = work.drawnCounts.block(block);
  std::memset(reads, 0, sizeof(std::int32_t) * static_cast<std::size_t>(input.nT()));
  const Block combinations = blockRange(input.nC(), blocks, block);
  for (std::int32_t k = combinations.begin; k < combinations.end; ++k) {
    const auto transcripts = input.M.row(k);
    const std::size_t size = transcripts.size();
    for (std::size_t j = 0; j < size; ++j) weights[j] = mu[transcripts[j]];
    gsl_ran_multinomial(rng, size, static_cast<unsigned int>(input.counts[k]), weights, counts);
    for (std::size_t j = 0; j < size; ++j)
      reads[transcripts[j]] += static_cast<std::int32_t>(counts[j]);
  }
}

void drawMu(double* mu, GibbsWorkspace& work, std::int32_t nT, int block, int blocks) {
  const Block transcripts = blockRange(nT, blocks, block);
  std::int32_t* const total = work.allocatedReads.data();
  std::fill(total + transcripts.begin, total + transcripts.end, 0);
  for (int j = 0; j < blocks; ++j) {
    const std::int32_t* const reads = work.threadAllocatedReads.block(j);
    for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) total[t] += reads[t];
  }
  gsl_rng* const rng = work.generators[static_cast<std::size_t>(block)].get();
  for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) {
    const double shape = static_cast<double>(total[t]) + kPriorShape;
    mu[t] = gsl_ran_gamma(rng, shape, work.gammaScales[t]);
  }
}

GibbsWorkspace::GibbsWorkspace(const EstimationInput& input, int possibleThreads)
    : threads(possibleThreads),
      generators(makeGenerators(possibleThreads)),
      threadAllocatedReads(possibleThreads, static_cast<std::size_t>(input.nT())),
      allocatedReads(static_cast<std::size_t>(input.nT())),
      weights(possibleThreads, largestCombination(input)),
      drawnCounts(possibleThreads, largestCombination(input)),
      gammaScales(static_cast<std::size_t>(input.nT())) {
  for (std::int32_t t = 0; t < input.nT(); ++t) {
    gammaScales[t] = 1.0 / (input.scaledLengths[t] + kPriorRate);
  }
}

void gibbsSweep(const EstimationInput& input, std::vector<double>& mu, GibbsWorkspace& work) {
  const int blocks = gibbsBlocks(work);
  runTeam(blocks, [&](ThreadTeam::Member& member) {
    sweep(input, mu.data(), work, member, blocks, std::exception_ptr());
  });
}

void runGibbs(const EstimationInput& input, std::vector<double>& mu, SampleTrace& trace,
              std::ostream& out) {
  GibbsWorkspace work(input, runBlocks());
  const int blocks = gibbsBlocks(work);
  // Set by the team's writer only, before the barrier after which every thread looks at it; then
  // every thread leaves the loop at the same sweep.
  std::exception_ptr failure;
  progress::begin("Gibbs sampling", "iterations", kGibbsIterations);
  // A team for every kSweepsPerTeam sweeps (kTimingSweeps while it times a size), each on the
  // CPUs the sizer gives it; the last one also makes the step after the last sweep.
  TeamSizer sizer(blocks);
  for (int first = 0, end = 0; first < kGibbsIterations && !failure; first = end) {
    const int cpus = sizer.nextCpus(omp_get_max_threads());
    const int sweeps = sizer.teamUnits(kSweepsPerTeam, kTimingSweeps);
    end = first + sweeps < kGibbsIterations ? first + sweeps : kGibbsIterations + 1;
    // A team that times its size stops once it has taken as long as the other size takes for all
    // its sweeps: it is the slower one then, and beside busy processes often by far.
    const std::optional<double> other = sizer.otherSecondsPerUnit();
    const std::chrono::duration<double> enough(other ? *other * sweeps : 0.0);
    // Set by the writer only, before the first barrier of that sweep; every thread looks after it.
    std::atomic<int> lastSweep{-1};
    const auto start = std::chrono::steady_clock::now();
    runTeam(blocks, cpus, [&](ThreadTeam::Member& member) {
      for (int i = first; i < end; ++i) {
        // The writer keeps the state of the sweep before and announces the next one, while the
        // others start on it: they only read mu until the barrier that it joins after this.
        if (isWriter(member)) {
          if (i > 0 && (i - 1) % kGibbsThinning == 0) {
            try {
              trace.appendState(mu);
            } catch (...) {
              failure = std::current_exception();
            }
          }
          if (!failure && i < kGibbsIterations) {
            out << "Gibbs iteration " << i << "       \r" << std::flush;
            progress::update(i);
          }
          if (other && i + 1 < std::min(end, kGibbsIterations) &&
              std::chrono::steady_clock::now() - start > enough)
            lastSweep.store(i, std::memory_order_relaxed);
        }
        if (i == kGibbsIterations) break;
        if (!sweep(input, mu.data(), work, member, blocks, failure)) break;
        if (lastSweep.load(std::memory_order_relaxed) == i) break;
      }
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (const int last = lastSweep.load(); last >= 0) end = last + 1;
    sizer.took(took.count() / (end - first));
  }
  progress::end();
  out << "\n" << std::flush;  // also ends the counter line before an error message
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvo
