// Median time of one EM step against a plain pass over the stored entries of M and MT, on synthetic
// inputs of medium and large size. Run it with OMP_NUM_THREADS=1 and OMP_NUM_THREADS=4.
//
//   em_bench [steps]

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "estimation/em.hpp"

namespace {

using talvo::EstimationInput;

struct Shape {
  const char* name;
  std::int32_t nT;
  std::int32_t nC;
  double meanReads;  // mean reads per combination
};

// Transcripts come in gene-like neighbourhoods: a combination takes 1 to 10 transcripts (fewer
// more often) from a window of 32 neighbours. Combination k < nT contains transcript k, so every
// transcript has reads. Counts follow a Pareto law with tail index 1.3.
EstimationInput syntheticInput(const Shape& shape, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::discrete_distribution<int> size({0, 10, 5, 3.3, 2.5, 2, 1.7, 1.4, 1.25, 1.1, 1});
  const double alpha = 1.3;
  const double scale = shape.meanReads * (alpha - 1.0) / alpha;
  EstimationInput input;
  std::vector<std::int32_t> row;
  for (std::int32_t k = 0; k < shape.nC; ++k) {
    const std::int32_t anchor =
        k < shape.nT ? k : static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(shape.nT));
    const std::int32_t windowStart = std::max(0, std::min(anchor - 16, shape.nT - 32));
    row.assign(1, anchor);
    const int c = size(rng);
    while (static_cast<int>(row.size()) < c) {
      const std::int32_t t = windowStart + static_cast<std::int32_t>(rng() % 32);
      if (std::find(row.begin(), row.end(), t) == row.end()) row.push_back(t);
    }
    std::sort(row.begin(), row.end());
    input.M.appendRow(row);
    input.sizes.push_back(c);
    const double reads = scale / std::pow(1.0 - unit(rng), 1.0 / alpha);
    input.counts.push_back(static_cast<std::int32_t>(std::min(1e6, std::max(1.0, reads))));
    input.totalReads += input.counts.back();
  }
  input.M.rows = shape.nC;
  input.M.cols = shape.nT;
  input.MT = talvo::transpose(input.M);
  for (std::int32_t t = 0; t < shape.nT; ++t) {
    const double length = 300.0 + 4700.0 * unit(rng);
    input.scaledLengths.push_back(length * input.totalReads / 1e9);
  }
  return input;
}

// Reads every stored entry of M and of MT once, summing a dense vector over them.
double entryPass(const EstimationInput& input, const std::vector<double>& perTranscript,
                 const std::vector<double>& perCombination) {
  double sum = 0.0;
  for (std::int64_t k = 0; k < input.nC(); ++k) {
    for (const std::int32_t t : input.M.row(k)) sum += perTranscript[t];
  }
  for (std::int64_t t = 0; t < input.nT(); ++t) {
    for (const std::int32_t k : input.MT.row(t)) sum += perCombination[k];
  }
  return sum;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Median of the single timings, which a busy machine disturbs less than the mean.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void benchmark(const Shape& shape, int steps) {
  const EstimationInput input = syntheticInput(shape, 20240601);
  std::vector<double> mu;
  std::vector<double> next(static_cast<std::size_t>(input.nT()));
  talvo::EmWorkspace work = talvo::makeEmWorkspace(input);
  talvo::emInitialValue(input, mu);
  double likelihood = talvo::emLogLikelihood(input, mu, work);

  // Warm up, then time the steps.
  likelihood = talvo::emStep(input, mu, next, work);
  mu.swap(next);
  std::vector<double> stepTimes;
  for (int i = 0; i < steps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    likelihood = talvo::emStep(input, mu, next, work);
    mu.swap(next);
    stepTimes.push_back(secondsSince(start));
  }
  const double stepTime = median(stepTimes);

  double checksum = entryPass(input, mu, work.quotients);
  std::vector<double> passTimes;
  for (int i = 0; i < steps; ++i) {
    // The empty asm with a memory clobber keeps the compiler from hoisting the pass.
    asm volatile("" ::: "memory");
    const auto start = std::chrono::steady_clock::now();
    checksum += entryPass(input, mu, work.quotients);
    passTimes.push_back(secondsSince(start));
  }
  const double passTime = median(passTimes);
  const double bestStep = *std::min_element(stepTimes.begin(), stepTimes.end());

  std::printf(
      "%-6s nT %7d  nC %7d  reads %9d  entries %8llu  threads %2d  step %8.3f ms  "
      "entry pass %8.3f ms  step/pass %5.2f  best step %8.3f ms  (log likelihood %.6g, checksum "
      "%.6g)\n",
      shape.name, input.nT(), input.nC(), input.totalReads,
      static_cast<unsigned long long>(input.M.entries()), omp_get_max_threads(), stepTime * 1e3,
      passTime * 1e3, stepTime / passTime, bestStep * 1e3, likelihood, checksum);
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const Shape shapes[] = {
      {"medium", 20000, 100000, 20.0},
      {"large", 100000, 600000, 20.0},
  };
  for (const Shape& shape : shapes) benchmark(shape, steps);
  return 0;
}
