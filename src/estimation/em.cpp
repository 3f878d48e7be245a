#include "estimation/em.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <ostream>
#include <utility>

#include "parallel/partition.hpp"
#include "parallel/team_sizer.hpp"
#include "parallel/thread_team.hpp"
#include "platform/progress_line.hpp"

namespace talvo {
namespace {

// Makes room for one slot per block of the next region. Grows only when the run's blocks have
// grown since the last call, so the loop allocates nothing.
void fitSlots(EmWorkspace& work) {
  const std::size_t blocks = static_cast<std::size_t>(runBlocks());
  if (work.partial.size() < blocks) work.partial.resize(blocks);
}

// Combination term over one block of combinations. Each total starts at 0.0 and adds v_t in
// ascending t; its quotient n_k / total_k is kept for the next step. An empty combination's
// n_k * ln 0 does not depend on v and is left out.
double combinationTerm(const EstimationInput& input, const double* v,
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
double lengthTerm(const EstimationInput& input, const double* v, Block block) {
  double sum = 0.0;
  for (std::int32_t t = block.begin; t < block.end; ++t) sum -= v[t] * input.scaledLengths[t];
  return sum;
}

// Block `block` of `blocks` of both terms of the log likelihood of `v`, into the block's slot.
// Called inside a region once `v` is complete.
void blockLogLikelihood(const EstimationInput& input, const double* v, EmWorkspace& work,
                        std::int32_t block, std::int32_t blocks) {
  EmPartialSums& slot = work.partial[block];
  slot.combinations =
      combinationTerm(input, v, work.quotients, blockRange(input.nC(), blocks, block));
  slot.lengths = lengthTerm(input, v, blockRange(input.nT(), blocks, block));
}

// Adds the slots in block order, all combination terms first, to a total that starts at 0.0.
double addPartialSums(const EmWorkspace& work, std::int32_t blocks) {
  double total = 0.0;
  for (std::int32_t i = 0; i < blocks; ++i) total += work.partial[i].combinations;
  for (std::int32_t i = 0; i < blocks; ++i) total += work.partial[i].lengths;
  return total;
}

// The initial value of the block's transcripts.
void blockInitialValue(const EstimationInput& input, double* mu, std::int32_t block,
                       std::int32_t blocks) {
  const Block transcripts = blockRange(input.nT(), blocks, block);
  for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) {
    double share = 0.0;
    for (const std::int32_t k : input.MT.row(t)) {
      share += static_cast<double>(input.counts[k]) / static_cast<double>(input.sizes[k]);
    }
    mu[t] = share / input.scaledLengths[t];
  }
}

// The next iterate of the block's transcripts, from the quotients of `mu`.
void blockStep(const EstimationInput& input, const double* mu, double* next,
               const EmWorkspace& work, std::int32_t block, std::int32_t blocks) {
  const Block transcripts = blockRange(input.nT(), blocks, block);
  for (std::int32_t t = transcripts.begin; t < transcripts.end; ++t) {
    double s = 0.0;
    for (const std::int32_t k : input.MT.row(t)) s += work.quotients[k];
    next[t] = (s * mu[t]) / input.scaledLengths[t];
  }
}

// Log likelihood of `v` by one member of the team; every member returns the same value. The
// slots are next written after the barrier that ends the next step's first phase, so every
// member has added them by then.
double teamLogLikelihood(const EstimationInput& input, const double* v, EmWorkspace& work,
                         ThreadTeam::Member& member, std::int32_t blocks) {
  member.forEachBlock([&](int block) { blockLogLikelihood(input, v, work, block, blocks); });
  member.endPhase();
  return addPartialSums(work, blocks);
}

// One EM step from `mu` to `next` by one member of the team; returns the log likelihood of
// `next`, the same in every member.
double teamStep(const EstimationInput& input, const double* mu, double* next, EmWorkspace& work,
                ThreadTeam::Member& member, std::int32_t blocks) {
  member.forEachBlock([&](int block) { blockStep(input, mu, next, work, block, blocks); });
  // Every quotient of `mu` has been read and every element of `next` written before the
  // quotients are overwritten with those of `next`.
  member.endPhase();
  return teamLogLikelihood(input, next, work, member, blocks);
}

// Steps of one team of the EM, and of one that times its size (see TeamSizer).
constexpr int kEmStepsPerTeam = 16;
constexpr int kEmTimingSteps = 1;

// Where the EM stands between two teams: the last iterate and the buffer for the next one, the
// last iterate's log likelihood, the steps made so far, and whether the loop is over.
struct EmLoop {
  double* current = nullptr;
  double* following = nullptr;
  double likelihood = 0.0;
  std::int32_t steps = 0;
  bool done = false;
};

// The first team's start: the initial value and its log likelihood, and the header line.
EmLoop startEm(const EstimationInput& input, EmLoop loop, EmWorkspace& work,
               ThreadTeam::Member& member, std::int32_t blocks, std::ostream& out) {
  member.forEachBlock([&](int block) { blockInitialValue(input, loop.current, block, blocks); });
  member.endPhase();
  loop.likelihood = teamLogLikelihood(input, loop.current, work, member, blocks);
  if (member.thread() == 0) {
    out << "Max. number of iterations: " << kEmMaxSteps << ". Epsilon: " << kEmEpsilon << ".\n";
    progress::begin("EM", "iterations", kEmMaxSteps, true);
  }
  return loop;
}

// Steps from `loop` until step `last`, the step limit or a gain of at most epsilon, by one
// member of the team. Every member makes the same decisions from the same values, so all leave
// together, with the same loop.
EmLoop teamSteps(const EstimationInput& input, EmLoop loop, std::int32_t last, EmWorkspace& work,
                 ThreadTeam::Member& member, std::int32_t blocks, EmResult& result,
                 std::ostream& out) {
  const bool console = member.thread() == 0;
  while (loop.steps < last) {
    const std::int32_t steps = ++loop.steps;
    if (console) out << "EM iteration " << steps - 1 << std::flush;
    const double likelihood = teamStep(input, loop.current, loop.following, work, member, blocks);
    std::swap(loop.current, loop.following);
    const double ratio = likelihood - loop.likelihood;
    if (console) {
      out << ", log likelihood ratio: " << ratio << "            \r";
      result = {steps, ratio};
      progress::update(steps);
    }
    loop.likelihood = likelihood;
    // A ratio that is not a number is not greater than epsilon either.
    if (steps == kEmMaxSteps || !(ratio > kEmEpsilon)) {
      loop.done = true;
      break;
    }
  }
  return loop;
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
  inTeam([&](ThreadTeam::Member& member, std::int32_t blocks) {
    member.forEachBlock([&](int block) { blockInitialValue(input, mu.data(), block, blocks); });
  });
}

double emLogLikelihood(const EstimationInput& input, const std::vector<double>& v,
                       EmWorkspace& work) {
  fitSlots(work);
  double likelihood = 0.0;
  inTeam([&](ThreadTeam::Member& member, std::int32_t blocks) {
    const double value = teamLogLikelihood(input, v.data(), work, member, blocks);
    if (member.thread() == 0) likelihood = value;
  });
  return likelihood;
}

double emStep(const EstimationInput& input, const std::vector<double>& mu,
              std::vector<double>& next, EmWorkspace& work) {
  fitSlots(work);
  double likelihood = 0.0;
  inTeam([&](ThreadTeam::Member& member, std::int32_t blocks) {
    const double value = teamStep(input, mu.data(), next.data(), work, member, blocks);
    if (member.thread() == 0) likelihood = value;
  });
  return likelihood;
}

EmResult runEm(const EstimationInput& input, std::vector<double>& mu, std::vector<double>& mu_em,
               std::ostream& out) {
  EmWorkspace work = makeEmWorkspace(input);
  std::vector<double> next(static_cast<std::size_t>(input.nT()), 0.0);
  mu.resize(static_cast<std::size_t>(input.nT()));
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed << std::setprecision(5);

  // A team for every kEmStepsPerTeam steps, each on the CPUs the sizer gives it, as the sampler
  // does: beside busy processes a team on all CPUs waits at every phase for a thread whose CPU
  // another process holds. The values depend on the blocks only.
  const std::int32_t blocks = runBlocks();
  TeamSizer sizer(blocks);
  EmResult result;
  EmLoop loop{mu.data(), next.data()};
  for (bool first = true; !loop.done; first = false) {
    const int cpus = sizer.nextCpus(omp_get_max_threads());
    const int units = sizer.teamUnits(kEmStepsPerTeam, kEmTimingSteps);
    const std::int32_t last = std::min(loop.steps + units, kEmMaxSteps);
    const std::int32_t stepsBefore = loop.steps;
    EmLoop after;
    const auto start = std::chrono::steady_clock::now();
    runTeam(blocks, cpus, [&](ThreadTeam::Member& member) {
      const EmLoop from = first ? startEm(input, loop, work, member, blocks, out) : loop;
      const EmLoop reached = teamSteps(input, from, last, work, member, blocks, result, out);
      if (member.thread() == 0) after = reached;
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    loop = after;
    // The first team's start costs about one step more.
    sizer.took(took.count() / (loop.steps - stepsBefore + (first ? 1 : 0)));
  }
  // Exchanging the buffers leaves in `mu` exactly the values of the last iterate.
  if (loop.current == next.data()) mu.swap(next);
  progress::end();
  out << std::endl;
  out.flags(flags);
  out.precision(precision);
  mu_em = mu;
  return result;
}

}  // namespace talvo
