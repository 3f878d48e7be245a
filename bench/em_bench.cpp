// Time of the EM estimator as talvo runs it (estimateEm, one thread team for the whole loop) on
// a hits file read as talvo reads it, against a plain pass over the stored entries of M and MT,
// the least that one step must read: the median of RUNS runs at each thread count.
//
//   em_bench HITS_FILE RUNS THREADS...
//
// bench/run.sh writes the synthetic hits files (build/bench/medium.hits and the others).

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "input/hits_reader.hpp"
#include "run/prepare.hpp"
#include "run/run.hpp"

namespace {

using talvo::EstimationInput;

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

void benchmark(const EstimationInput& input, int runs, int threads) {
  omp_set_num_threads(threads);
  std::vector<double> runTimes;
  talvo::EmEstimate estimate;
  for (int run = 0; run < runs; ++run) {
    std::ostringstream console;  // the progress lines go nowhere
    const auto start = std::chrono::steady_clock::now();
    estimate = talvo::estimateEm(input, console);
    runTimes.push_back(secondsSince(start));
  }
  const double runTime = median(runTimes);
  const int steps = estimate.steps.steps;

  const std::vector<double> perCombination(static_cast<std::size_t>(input.nC()), 1.0);
  double checksum = 0.0;
  std::vector<double> passTimes;
  for (int i = 0; i < 20; ++i) {
    // The empty asm with a memory clobber keeps the compiler from hoisting the pass.
    asm volatile("" ::: "memory");
    const auto start = std::chrono::steady_clock::now();
    checksum += entryPass(input, estimate.mu_em, perCombination);
    passTimes.push_back(secondsSince(start));
  }
  const double passTime = median(passTimes);
  const double stepTime = runTime / std::max(steps, 1);
  std::printf(
      "threads %2d: EM in %.3f s, %d steps, %.3f ms a step; entry pass %.3f ms, step/pass %.2f "
      "(checksum %.6g)\n",
      threads, runTime, steps, stepTime * 1e3, passTime * 1e3, stepTime / passTime, checksum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: em_bench HITS_FILE RUNS THREADS...\n");
    return 2;
  }
  try {
    std::ostringstream quiet;
    const talvo::PreparedRun run = talvo::prepareRun(talvo::openHitsFile(argv[1]), quiet);
    std::printf("%s: %d transcripts, %d combinations, %d reads, %llu entries\n", argv[1],
                run.input.nT(), run.input.nC(), run.input.totalReads,
                static_cast<unsigned long long>(run.input.M.entries()));
    for (int a = 3; a < argc; ++a) benchmark(run.input, std::atoi(argv[2]), std::atoi(argv[a]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "em_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
