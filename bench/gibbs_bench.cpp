// Speed of the Gibbs sampler as talvo runs it, on a hits file read as talvo reads it, its chain
// started from the EM estimate as talvo's is.
//
//   gibbs_bench HITS_FILE run <threads>...     the whole runGibbs (8192 sweeps, the trace)
//   gibbs_bench HITS_FILE plain <threads>...   the yardstick of runGibbs: a plain loop of the same
//                                              draws, no trace; both print a digest of the last
//                                              state, which shows that they drew the same chain
//   gibbs_bench HITS_FILE both <threads>...    the plain loop, then runGibbs, at each count
//
// bench/run.sh writes the synthetic hits files (build/bench/medium.hits and the others). The
// trace goes to TMPDIR.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/fnv1a.hpp"
#include "estimation/gibbs.hpp"
#include "estimation/sample_trace.hpp"
#include "formats/run_constants.hpp"
#include "input/hits_reader.hpp"
#include "run/prepare.hpp"
#include "run/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The estimators' input and the chain's start.
struct Start {
  talvo::EstimationInput input;
  std::vector<double> mu;
};

// A hash of the bytes of the state, to show that two loops drew the same chain.
unsigned long long stateDigest(const std::vector<double>& mu) {
  return static_cast<unsigned long long>(talvo::fnv1a(mu.data(), mu.size() * sizeof(double)));
}

// The estimators' input from a hits file, with the EM estimate as the chain's start, as talvo
// makes them; the progress lines go nowhere.
Start readHitsFile(const std::string& path) {
  std::ostringstream quiet;
  talvo::PreparedRun run = talvo::prepareRun(talvo::openHitsFile(path), quiet);
  Start s;
  s.mu = talvo::estimateEm(run.input, quiet).mu_em;
  s.input = std::move(run.input);
  return s;
}

void timeRun(const Start& s, int threads) {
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
void timePlainLoop(const Start& s, int threads) {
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
  const std::string mode = argc >= 4 ? argv[2] : "";
  if (mode != "run" && mode != "plain" && mode != "both") {
    std::fprintf(stderr, "usage: gibbs_bench HITS_FILE run|plain|both THREADS...\n");
    return 2;
  }
  try {
    const Start s = readHitsFile(argv[1]);
    std::printf("%s: %d transcripts, %d combinations, %d reads, %llu entries\n", argv[1],
                s.input.nT(), s.input.nC(), s.input.totalReads,
                static_cast<unsigned long long>(s.input.M.entries()));
    for (int a = 3; a < argc; ++a) {
      const int threads = std::atoi(argv[a]);
      if (mode != "run") timePlainLoop(s, threads);
      if (mode != "plain") timeRun(s, threads);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gibbs_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
