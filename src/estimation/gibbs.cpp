#include "estimation/gibbs.hpp"

#include <gsl/gsl_randist.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "estimation/partition.hpp"

namespace talvo {
namespace {

// Gamma prior of every mu: shape 1.2, rate 0.001.
constexpr double kPriorShape = 1.2;
constexpr double kPriorRate = 0.001;

std::size_t largestCombination(const EstimationInput& input) {
  std::int32_t largest = 0;
  for (const std::int32_t size : input.sizes) largest = std::max(largest, size);
  return static_cast<std::size_t>(largest);
}

std::vector<GslRng> makeGenerators(int threads) {
  std::vector<GslRng> generators;
  generators.reserve(static_cast<std::size_t>(threads));
  for (int j = 0; j < threads; ++j) {
    generators.emplace_back(gsl_rng_alloc(gsl_rng_mt19937));
    gsl_rng_set(generators.back().get(), 1234 + static_cast<unsigned long>(j));
  }
  return generators;
}

// Zeroes the blocks of ThreadAllocatedReads that thread `tid` of `T` looks after: its own, and
// those of possible threads the region does not run.
void zeroOwnBlocks(GibbsWorkspace& ws, std::int32_t nT, int tid, int T) {
  for (int j = tid; j < ws.threads; j += T) {
    std::memset(ws.threadAllocatedReads.block(j), 0, sizeof(std::int32_t) * std::size_t(nT));
  }
}

// Phase 1: one multinomial draw per combination of the thread's block, weighted by the raw mu of
// its transcripts; the drawn counts go to the thread's own block of ThreadAllocatedReads.
void allocateReads(const EstimationInput& input, const std::vector<double>& mu, GibbsWorkspace& ws,
                   int tid, int T) {
  gsl_rng* const rng = ws.generators[static_cast<std::size_t>(tid)].get();
  std::int32_t* const reads = ws.threadAllocatedReads.block(tid);
  double* const weights = ws.weights.block(tid);
  unsigned int* const counts = ws.drawnCounts.block(tid);
  const Block combinations = blockRange(input.nC(), T, tid);
  for (std::int32_t k = combinations.begin; k < combinations.end; ++k) {
    const auto transcripts = input.M.row(k);
    const std::size_t K = transcripts.size();
    for (std::size_t j = 0; j < K; ++j) weights[j] = mu[transcripts[j]];
    gsl_ran_multinomial(rng, K, static_cast<unsigned int>(input.counts[k]), weights, counts);
    for (std::size_t j = 0; j < K; ++j)
      reads[transcripts[j]] += static_cast<std::int32_t>(counts[j]);
  }
}

// Phase 2: AllocatedReads of the thread's transcripts, summed over all possible threads.
void sumAllocatedReads(GibbsWorkspace& ws, Block transcripts) {
  std::int32_t* const total = ws.allocatedReads.data();
  std::fill(total + transcripts.begin, total + transcripts.end, 0);
  for (int j = 0; j < ws.threads; ++j) {
    const std::int32_t* const reads = ws.threadAllocatedReads.block(j);
    for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) total[t] += reads[t];
  }
}

// Phase 3: mu of the thread's transcripts from the gamma full conditional, in ascending t.
void drawMu(std::vector<double>& mu, GibbsWorkspace& ws, Block transcripts, int tid) {
  gsl_rng* const rng = ws.generators[static_cast<std::size_t>(tid)].get();
  for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) {
    const double shape = static_cast<double>(ws.allocatedReads[t]) + kPriorShape;
    mu[t] = gsl_ran_gamma(rng, shape, ws.gammaScales[t]);
  }
}

}  // namespace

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

void gibbsSweep(const EstimationInput& input, std::vector<double>& mu, GibbsWorkspace& ws) {
  const std::int32_t nT = input.nT();
  // Never more threads than there are generators.
  const int regionThreads = std::min(omp_get_max_threads(), ws.threads);
#pragma omp parallel num_threads(regionThreads)
  {
    const int T = omp_get_num_threads();
    const int tid = omp_get_thread_num();
    const Block transcripts = blockRange(nT, T, tid);
    zeroOwnBlocks(ws, nT, tid, T);
#pragma omp barrier
    allocateReads(input, mu, ws, tid, T);
#pragma omp barrier
    sumAllocatedReads(ws, transcripts);
#pragma omp barrier
    drawMu(mu, ws, transcripts, tid);
  }
}

void runGibbs(const EstimationInput& input, std::vector<double>& mu, SampleTrace& trace,
              std::ostream& out) {
  GibbsWorkspace workspace(input, omp_get_max_threads());
  try {
    for (int i = 0; i < kGibbsIterations; ++i) {
      out << "Gibbs iteration " << i << "       \r" << std::flush;
      gibbsSweep(input, mu, workspace);
      if (i % kGibbsThinning == 0) trace.appendState(mu);
    }
  } catch (...) {
    out << "\n" << std::flush;  // end the counter line before the error message
    throw;
  }
  out << "\n" << std::flush;
}

}  // namespace talvo
