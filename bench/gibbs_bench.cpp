// Speed of the Gibbs sampler on an input held in memory.
//
//   gibbs_bench INPUT <sweeps> <threads>...   sweeps timed apart from the trace writes
//   gibbs_bench INPUT run <threads>...        the whole runGibbs (8192 sweeps)
//   gibbs_bench INPUT plain <threads>...      the yardstick of runGibbs: a plain loop of the same
//                                             draws, no trace; both print a digest of the last
//                                             state, which shows that they drew the same chain
//   gibbs_bench INPUT both <threads>...       the plain loop, then runGibbs, at each count
//
// INPUT is medium (synthetic: 20k transcripts, 100k combinations of 1 to 10 transcripts, about
// 2M reads), large (100k transcripts, 600k combinations, about 20M reads), or a hits file, whose
// chain starts from the EM estimate as talvo's does. The trace goes to TMPDIR.

#include <gsl/gsl_randist.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/fnv1a.hpp"
#include "estimation/gibbs.hpp"
#include "estimation/sample_trace.hpp"
#include "formats/run_constants.hpp"
#include "input/sparse_matrix.hpp"
#include "run/run.hpp"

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

// A hash of the bytes of the state, to show that two loops drew the same chain.
unsigned long long stateDigest(const std::vector<double>& mu) {
  return static_cast<unsigned long long>(talvo::fnv1a(mu.data(), mu.size() * sizeof(double)));
}

// The estimators' input from a hits file, with the EM estimate as the chain's start, as talvo
// makes them; the progress lines go nowhere.
Synthetic readHitsFile(const std::string& path) {
  std::ostringstream quiet;
  talvo::PreparedRun run = talvo::prepareRun(talvo::openHitsFile(path), quiet);
  Synthetic s;
  s.mu = talvo::estimateEm(run.input, quiet).mu_em;
  s.input = std::move(run.input);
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
  std::printf("threads %2d: runGibbs in %.2f s = %.2f sweeps/s, final state %016llx\n", threads,
              total, talvo::kGibbsIterations / total, stateDigest(mu));
}

// The yardstick of runGibbs: 8192 sweeps as plain as they come, making the same draws. Thread j
// works block j of both phases with generator j, with nothing between the phases but the two
// barriers the draws need (the gammas need every block's counts, the next allocation every
// mu), no trace and no console. Run it with the runtime's default, spinning, wait policy.
void timePlainLoop(const Synthetic& s, int threads) {
  omp_set_num_threads(threads);
  const talvo::EstimationInput& in = s.input;
  std::vector<double> mu = s.mu;
  talvo::GibbsWorkspace work(in, threads);
  const Clock::time_point start = Clock::now();
#pragma omp parallel num_threads(threads)
  {
    const int blocks = omp_get_num_threads(), block = omp_get_thread_num();
    for (int i = 0; i < talvo::kGibbsIterations; ++i) {
      talvo::allocateReads(in, mu.data(), work, block, blocks);
#pragma omp barrier
      talvo::drawMu(mu.data(), work, in.nT(), block, blocks);
#pragma omp barrier
    }
  }
  const double total = seconds(start, Clock::now());
  std::printf("threads %2d: plain loop in %.2f s = %.2f sweeps/s, final state %016llx\n", threads,
              total, talvo::kGibbsIterations / total, stateDigest(mu));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: gibbs_bench <medium|large|HITS_FILE> <sweeps|run|plain|both> <threads>...\n");
    return 2;
  }
  const std::string size = argv[1];
  const Synthetic s = size == "large"    ? makeSynthetic(100000, 600000, 20000000)
                      : size == "medium" ? makeSynthetic(20000, 100000, 2000000)
                                         : readHitsFile(size);
  std::printf("%s: %d transcripts, %d combinations, %d reads, %llu entries\n", size.c_str(),
              s.input.nT(), s.input.nC(), s.input.totalReads,
              static_cast<unsigned long long>(s.input.M.entries()));
  const std::string mode = argv[2];
  for (int a = 3; a < argc; ++a) {
    const int threads = std::atoi(argv[a]);
    if (mode == "both") {
      timePlainLoop(s, threads);
      timeRun(s, threads);
    } else if (mode == "run") {
      timeRun(s, threads);
    } else if (mode == "plain") {
      timePlainLoop(s, threads);
    } else {
      timeSweeps(s, std::atoi(mode.c_str()), threads);
    }
  }
  return 0;
}
