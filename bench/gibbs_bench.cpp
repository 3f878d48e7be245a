// Speed of the Gibbs sampler on a synthetic input held in memory.
//
//   gibbs_bench <medium|large> <sweeps> <threads>...   sweeps timed apart from the trace writes
//   gibbs_bench <medium|large> run <threads>...        the whole runGibbs (8192 sweeps)
//   gibbs_bench <medium|large> plain <threads>...      the yardstick of runGibbs: a plain loop
//                                                      of the same draws, no trace
//
// medium: 20k transcripts, 100k combinations of 1 to 10 transcripts, about 2M reads;
// large: 100k transcripts, 600k combinations, about 20M reads. The trace goes to TMPDIR.

#include <gsl/gsl_randist.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "estimation/gibbs.hpp"
#include "estimation/partition.hpp"
#include "estimation/sample_trace.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct Synthetic {
  talvo::EstimationInput input;
  std::vector<double> mu;
};

Synthetic makeSynthetic(std::int32_t nT, std::int32_t nC, std::int64_t reads) {
  std::mt19937_64 random(42);
  const auto uniform = [&random](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(random);
  };
  Synthetic s;
  talvo::EstimationInput& in = s.input;
  in.M.rows = nC;
  in.M.cols = nT;
  const std::int64_t meanReads = reads / nC;
  std::vector<std::int32_t> transcripts;
  for (std::int32_t k = 0; k < nC; ++k) {
    const auto size = static_cast<std::size_t>(uniform(1, 10));
    transcripts.clear();
    while (transcripts.size() < size) {
      const auto t = static_cast<std::int32_t>(uniform(0, nT - 1));
      if (std::find(transcripts.begin(), transcripts.end(), t) == transcripts.end())
        transcripts.push_back(t);
    }
    std::sort(transcripts.begin(), transcripts.end());
    in.M.appendRow(transcripts);
    in.sizes.push_back(static_cast<std::int32_t>(size));
    in.counts.push_back(static_cast<std::int32_t>(uniform(1, 2 * meanReads - 1)));
    in.totalReads += in.counts.back();
  }
  in.MT = talvo::transpose(in.M);
  for (std::int32_t t = 0; t < nT; ++t) {
    in.scaledLengths.push_back(static_cast<double>(uniform(500, 5000)) * in.totalReads / 1e9);
    s.mu.push_back(static_cast<double>(uniform(1, 1000)));
  }
  return s;
}

// Runs `sweeps` sweeps the way runGibbs does, timing the sweeps and the trace writes apart.
void timeSweeps(const Synthetic& s, int sweeps, int threads) {
  omp_set_num_threads(threads);
  std::vector<double> mu = s.mu;
  talvo::SampleTrace trace = talvo::SampleTrace::create();
  talvo::GibbsWorkspace workspace(s.input, omp_get_max_threads());
  double sampling = 0.0, writing = 0.0;
  int written = 0;
  for (int i = 0; i < sweeps; ++i) {
    const Clock::time_point start = Clock::now();
    talvo::gibbsSweep(s.input, mu, workspace);
    const Clock::time_point swept = Clock::now();
    sampling += seconds(start, swept);
    if (i % talvo::kGibbsThinning == 0) {
      trace.appendState(mu);
      writing += seconds(swept, Clock::now());
      ++written;
    }
  }
  std::printf(
      "threads %2d: %d sweeps in %.2f s = %.2f sweeps/s; %d trace lines in %.3f s "
      "(%.1f %% of the sampling time)\n",
      threads, sweeps, sampling, sweeps / sampling, written, writing, 100.0 * writing / sampling);
}

void timeRun(const Synthetic& s, int threads) {
  omp_set_num_threads(threads);
  std::vector<double> mu = s.mu;
  talvo::SampleTrace trace = talvo::SampleTrace::create();
  const Clock::time_point start = Clock::now();
  talvo::runGibbs(s.input, mu, trace, std::cout);
  const double total = seconds(start, Clock::now());
  std::printf("threads %2d: runGibbs in %.2f s = %.2f sweeps/s\n", threads, total,
              talvo::kGibbsIterations / total);
}

// 8192 sweeps as plain as they come: thread j makes the multinomial draws of block j of the
// combinations and the gamma draws of block j of the transcripts with generator j, as the sampler
// does, with one barrier per sweep. The gamma shapes come from the thread's own counts instead of
// the sums over all threads (that would need a second barrier), and the new state goes to a
// second buffer so that no thread reads what another writes in the same sweep.
void timePlainLoop(const Synthetic& s, int threads) {
  omp_set_num_threads(threads);
  const talvo::EstimationInput& in = s.input;
  std::vector<double> buffers[2] = {s.mu, s.mu};
  std::int32_t largest = 0;
  for (const std::int32_t size : in.sizes) largest = std::max(largest, size);
  const Clock::time_point start = Clock::now();
#pragma omp parallel
  {
    const int team = omp_get_num_threads(), thread = omp_get_thread_num();
    gsl_rng* const rng = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(rng, 1234 + static_cast<unsigned long>(thread));
    std::vector<std::int32_t> reads(static_cast<std::size_t>(in.nT()));
    std::vector<double> weights(static_cast<std::size_t>(largest));
    std::vector<unsigned int> counts(static_cast<std::size_t>(largest));
    const talvo::Block combinations = talvo::blockRange(in.nC(), team, thread);
    const talvo::Block transcripts = talvo::blockRange(in.nT(), team, thread);
    for (int i = 0; i < talvo::kGibbsIterations; ++i) {
      const double* const mu = buffers[i % 2].data();
      double* const next = buffers[(i + 1) % 2].data();
      std::fill(reads.begin(), reads.end(), 0);
      for (std::int32_t k = combinations.begin; k < combinations.end; ++k) {
        const auto row = in.M.row(k);
        for (std::size_t j = 0; j < row.size(); ++j) weights[j] = mu[row[j]];
        gsl_ran_multinomial(rng, row.size(), static_cast<unsigned int>(in.counts[k]),
                            weights.data(), counts.data());
        for (std::size_t j = 0; j < row.size(); ++j)
          reads[row[j]] += static_cast<std::int32_t>(counts[j]);
      }
      for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) {
        const double scale = 1.0 / (in.scaledLengths[t] + 0.001);
        next[t] = gsl_ran_gamma(rng, static_cast<double>(reads[t]) + 1.2, scale);
      }
#pragma omp barrier
    }
    gsl_rng_free(rng);
  }
  const double total = seconds(start, Clock::now());
  std::printf("threads %2d: plain loop in %.2f s = %.2f sweeps/s\n", threads, total,
              talvo::kGibbsIterations / total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gibbs_bench <medium|large> <sweeps|run|plain> <threads>...\n");
    return 2;
  }
  const std::string size = argv[1];
  const bool large = size == "large";
  const Synthetic s =
      large ? makeSynthetic(100000, 600000, 20000000) : makeSynthetic(20000, 100000, 2000000);
  std::printf("%s: %d transcripts, %d combinations, %d reads, %llu entries\n", size.c_str(),
              s.input.nT(), s.input.nC(), s.input.totalReads,
              static_cast<unsigned long long>(s.input.M.entries()));
  const std::string mode = argv[2];
  for (int a = 3; a < argc; ++a) {
    const int threads = std::atoi(argv[a]);
    if (mode == "run") {
      timeRun(s, threads);
    } else if (mode == "plain") {
      timePlainLoop(s, threads);
    } else {
      timeSweeps(s, std::atoi(mode.c_str()), threads);
    }
  }
  return 0;
}
