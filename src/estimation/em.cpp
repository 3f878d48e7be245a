#include "estimation/em.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <utility>

#include "estimation/partition.hpp"

namespace talvo {
namespace {

// Makes room for one slot per thread of the next region. Grows only when the default number of
// threads has grown since the last call, so the loop allocates nothing.
void fitSlots(EmWorkspace& work) {
  const std::size_t threads = static_cast<std::size_t>(std::max(omp_get_max_threads(), 1));
  if (work.partial.size() < threads) work.partial.resize(threads);
}

// Combination term over one block of combinations. Each total starts at 0.0 and adds v_t in
// ascending t; its quotient n_k / total_k is kept for the next step. An empty combination's
// n_k * ln 0 does not depend on v and is left out.
double combinationTerm(const EstimationInput& input, const std::vector<double>& v,
                       std::vector<double>& quotients, Block block) {
  double sum = 0.0;
  for (std::int32_t k = block.begin; k < block.end; ++k) {
    const auto transcripts = input.M.row(k);
    if (transcripts.empty()) {
      quotients[k] = 0.0;
      continue;
    }
    double total = 0.0;
    for (const std::int32_t t : transcripts) total += v[t];
    const double n = static_cast<double>(input.counts[k]);
    quotients[k] = n / total;
    sum += n * std::log(total);
  }
  return sum;
}

// Length term over one block of transcripts: 0.0 minus v_t * L_t in ascending t.
double lengthTerm(const EstimationInput& input, const std::vector<double>& v, Block block) {
  double sum = 0.0;
  for (std::int32_t t = block.begin; t < block.end; ++t) sum -= v[t] * input.scaledLengths[t];
  return sum;
}

// This thread's share of both terms of the log likelihood of `v`, into its own slot. Called
// inside a region once `v` is complete.
void threadLogLikelihood(const EstimationInput& input, const std::vector<double>& v,
                         EmWorkspace& work, std::int32_t threads, std::int32_t thread) {
  EmPartialSums& slot = work.partial[thread];
  slot.combinations =
      combinationTerm(input, v, work.quotients, blockRange(input.nC(), threads, thread));
  slot.lengths = lengthTerm(input, v, blockRange(input.nT(), threads, thread));
}

// Adds the slots in thread order, all combination terms first, to a total that starts at 0.0.
double addPartialSums(const EmWorkspace& work, std::int32_t threads) {
  double total = 0.0;
  for (std::int32_t i = 0; i < threads; ++i) total += work.partial[i].combinations;
  for (std::int32_t i = 0; i < threads; ++i) total += work.partial[i].lengths;
  return total;
}

}  // namespace

EmWorkspace makeEmWorkspace(const EstimationInput& input) {
  EmWorkspace work;
  work.quotients.assign(static_cast<std::size_t>(input.nC()), 0.0);
  fitSlots(work);
  return work;
}

void emInitialValue(const EstimationInput& input, std::vector<double>& mu) {
  mu.resize(static_cast<std::size_t>(input.nT()));
#pragma omp parallel
  {
    const Block block = blockRange(input.nT(), omp_get_num_threads(), omp_get_thread_num());
    for (std::int32_t t = block.begin; t < block.end; ++t) {
      double share = 0.0;
      for (const std::int32_t k : input.MT.row(t)) {
        share += static_cast<double>(input.counts[k]) / static_cast<double>(input.sizes[k]);
      }
      mu[t] = share / input.scaledLengths[t];
    }
  }
}

double emLogLikelihood(const EstimationInput& input, const std::vector<double>& v,
                       EmWorkspace& work) {
  fitSlots(work);
  std::int32_t team = 1;
#pragma omp parallel
  {
    const std::int32_t threads = omp_get_num_threads();
    const std::int32_t thread = omp_get_thread_num();
    if (thread == 0) team = threads;
    threadLogLikelihood(input, v, work, threads, thread);
  }
  return addPartialSums(work, team);
}

double emStep(const EstimationInput& input, const std::vector<double>& mu,
              std::vector<double>& next, EmWorkspace& work) {
  fitSlots(work);
  std::int32_t team = 1;
#pragma omp parallel
  {
    const std::int32_t threads = omp_get_num_threads();
    const std::int32_t thread = omp_get_thread_num();
    if (thread == 0) team = threads;
    const Block block = blockRange(input.nT(), threads, thread);
    for (std::int32_t t = block.begin; t < block.end; ++t) {
      double s = 0.0;
      for (const std::int32_t k : input.MT.row(t)) s += work.quotients[k];
      next[t] = (s * mu[t]) / input.scaledLengths[t];
    }
    // Every quotient of `mu` has been read and every element of `next` written before the
    // quotients are overwritten with those of `next`.
#pragma omp barrier
    threadLogLikelihood(input, next, work, threads, thread);
  }
  return addPartialSums(work, team);
}

EmResult runEm(const EstimationInput& input, std::vector<double>& mu, std::vector<double>& mu_em,
               std::ostream& out) {
  EmWorkspace work = makeEmWorkspace(input);
  std::vector<double> next(static_cast<std::size_t>(input.nT()), 0.0);

  emInitialValue(input, mu);
  double oldLikelihood = emLogLikelihood(input, mu, work);

  out << std::fixed << std::setprecision(5);
  out << "Max. number of iterations: " << kEmMaxSteps << ". Epsilon: " << kEmEpsilon << ".\n";

  EmResult result;
  for (;;) {
    out << "EM iteration " << result.steps << std::flush;
    const double newLikelihood = emStep(input, mu, next, work);
    // Exchanging the buffers leaves in `mu` exactly the values of the next iterate.
    mu.swap(next);
    result.lastRatio = newLikelihood - oldLikelihood;
    out << ", log likelihood ratio: " << result.lastRatio << "            \r";
    ++result.steps;
    if (result.steps == kEmMaxSteps) break;
    oldLikelihood = newLikelihood;
    // A ratio that is not a number is not greater than epsilon either.
    if (!(result.lastRatio > kEmEpsilon)) break;
  }
  out << std::endl;
  mu_em = mu;
  return result;
}

}  // namespace talvo
