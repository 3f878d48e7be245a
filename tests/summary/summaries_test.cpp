#include "summary/summaries.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "estimation/sample_trace.hpp"
#include "formats/run_constants.hpp"
#include "summary/autocorrelation.hpp"

namespace talvo {
namespace {

using Members = std::vector<std::vector<std::int32_t>>;

constexpr std::size_t kS = kKeptStates;
constexpr double kInf = std::numeric_limits<double>::infinity();

/// A finished trace holding `chains` (chain t is transcript t's kS values), as the sampler
/// would have appended them state by state. Returns the values the trace keeps.
SampleTrace traceOf(std::vector<std::vector<double>>& chains) {
  SampleTrace trace = SampleTrace::create();
  std::vector<double> state(chains.size());
  for (std::size_t s = 0; s < kS; ++s) {
    for (std::size_t t = 0; t < chains.size(); ++t) state[t] = chains[t][s];
    trace.appendState(state);
  }
  trace.finish();
  for (auto& chain : chains) {
    for (double& x : chain) x = roundedToSixDigits(x);
  }
  return trace;
}

/// The standard error of the mean of a log chain, computed here from the chain itself.
double mcseOfLogChain(std::vector<double> logChain) {
  const int length = static_cast<int>(kS);
  double variance = 0.0, tau = 0.0;
  int window = 0;
  EXPECT_EQ(sokal(&length, logChain.data(), &variance, &tau, &window), 0);
  return std::sqrt(tau * variance / 1024.0);
}

struct Expected {
  double emValue = 0.0;
  std::vector<double> chain = std::vector<double>(kS, 0.0);  // summed raw samples

  void add(double em, const std::vector<double>& samples) {
    emValue += em;
    for (std::size_t s = 0; s < kS; ++s) chain[s] += samples[s];
  }
  double logMean() const {
    double sum = 0.0;
    for (double x : chain) sum += x;
    return std::log(sum / 1024.0);
  }
  double mcse() const {
    std::vector<double> logs(chain);
    for (double& x : logs) x = std::log(x);
    return mcseOfLogChain(logs);
  }
};

/// The summaries scale by powers of two only, so they must match the sums here to the last bit.
void expectItem(const LevelSummary& level, std::size_t i, const Expected& expected,
                const std::string& name) {
  SCOPED_TRACE(name + " " + std::to_string(i));
  EXPECT_EQ(level.emValue[i], expected.emValue);
  EXPECT_EQ(level.logMuGibbs[i], expected.logMean());
  const double mcse = expected.mcse();
  ASSERT_TRUE(std::isfinite(mcse));
  EXPECT_EQ(level.mcse[i], mcse);
}

/// A chain of independent draws between 0.5 and 10.5 with up to seven digits, so that the
/// trace's rounding matters, the same on every platform.
std::vector<double> randomChain(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> chain(kS);
  for (double& x : chain) x = 0.5 + double(rng() % 10000000) / 1000000.0;
  return chain;
}

TEST(Summarise, SumsMembersSampleBySample) {
  std::vector<std::vector<double>> chains{randomChain(1), randomChain(2), randomChain(3)};
  const SampleTrace trace = traceOf(chains);
  const std::vector<double> mu_em{3.0, 0.5, 6.0};

  // Transcript 1 belongs to two groups; gene 0 lists transcript 2 twice.
  const Members groups{{1, 2}, {0, 1}, {0}};
  const Members genes{{2, 2}, {0, 1, 2}};
  const Summaries result = summarise(trace, mu_em, groups, genes);

  ASSERT_EQ(result.transcripts.mcse.size(), 3u);
  ASSERT_EQ(result.groups.mcse.size(), 3u);
  ASSERT_EQ(result.genes.mcse.size(), 2u);
  for (std::size_t t = 0; t < 3; ++t) {
    Expected alone;
    alone.add(mu_em[t], chains[t]);
    expectItem(result.transcripts, t, alone, "transcript");
  }
  const std::pair<const char*, const Members*> levels[] = {{"group", &groups}, {"gene", &genes}};
  for (const auto& [name, members] : levels) {
    const LevelSummary& level = name == std::string("group") ? result.groups : result.genes;
    for (std::size_t i = 0; i < members->size(); ++i) {
      Expected sum;
      for (const std::int32_t t : (*members)[i]) sum.add(mu_em[t], chains[t]);
      expectItem(level, i, sum, name);
    }
  }
  // A group of one reports exactly what its transcript reports.
  EXPECT_EQ(result.groups.emValue[2], result.transcripts.emValue[0]);
  EXPECT_EQ(result.groups.logMuGibbs[2], result.transcripts.logMuGibbs[0]);
  EXPECT_EQ(result.groups.mcse[2], result.transcripts.mcse[0]);
  EXPECT_EQ(result.genes.emValue[0], 12.0);
}

/// Bit patterns, so that NaNs compare too.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> result;
  for (double x : values) result.push_back(std::bit_cast<std::uint64_t>(x));
  return result;
}

void expectSameLevel(const LevelSummary& a, const LevelSummary& b, const std::string& name) {
  EXPECT_EQ(bits(a.emValue), bits(b.emValue)) << name;
  EXPECT_EQ(bits(a.logMuGibbs), bits(b.logMuGibbs)) << name;
  EXPECT_EQ(bits(a.mcse), bits(b.mcse)) << name;
}

TEST(Summarise, AnyBudgetGivesTheOneBlockResult) {
  // 37 transcripts; groups and genes whose members lie far apart and out of order, with
  // repeats, shared members and items without members, so that small budgets split them.
  const std::size_t nT = 37;
  std::vector<std::vector<double>> chains;
  std::vector<double> mu_em;
  for (std::size_t t = 0; t < nT; ++t) {
    chains.push_back(randomChain(100 + static_cast<std::uint32_t>(t)));
    mu_em.push_back(0.25 * double(t) + 0.1);
  }
  const SampleTrace trace = traceOf(chains);
  const Members groups{{36, 0}, {}, {5, 30, 5}, {12}, {35, 1, 18, 2}, {}};
  Members genes{{}, {0, 36, 17}, {20, 3}, {}};
  std::mt19937 rng(9);
  for (int g = 0; g < 12; ++g) {
    genes.emplace_back();
    for (std::size_t k = 0, n = 1 + rng() % 6; k < n; ++k)
      genes.back().push_back(std::int32_t(rng() % nT));
  }
  const Summaries whole = summarise(trace, mu_em, groups, genes);
  ASSERT_EQ(whole.genes.mcse.size(), genes.size());
  // A gene without members reports what a chain of zeros gives.
  EXPECT_EQ(whole.genes.logMuGibbs[0], -kInf);
  EXPECT_TRUE(std::isnan(whole.genes.mcse[0]));

  struct Case {
    const char* name;
    std::size_t budget;
  };
  const Case cases[] = {
      {"one chain at a time, one state per read", 1},
      {"one chain at a time, three states per read", 8000},
      {"two chains, a partial last block", 2 * 8192 + 200},
      {"five chains", 5 * 8256},
      {"all but one transcript", (nT - 1) * 8256},
  };
  // On any number of threads too: more threads than states in a batch or items in a block.
  const int defaultThreads = omp_get_max_threads();
  for (const int threads : {1, 3, 11}) {
    omp_set_num_threads(threads);
    for (const Case& c : cases) {
      const Summaries blocked = summarise(trace, mu_em, groups, genes, c.budget);
      const std::string name = std::string(c.name) + ", " + std::to_string(threads) + " threads";
      expectSameLevel(blocked.transcripts, whole.transcripts, name + ": transcripts");
      expectSameLevel(blocked.groups, whole.groups, name + ": groups");
      expectSameLevel(blocked.genes, whole.genes, name + ": genes");
    }
  }
  omp_set_num_threads(defaultThreads);
}

TEST(Summarise, LogOfTheMeanNotTheMeanOfTheLogs) {
  // Samples 1 and 4, 512 of each in a random order: the mean is 2.5, the mean of the logs log 2.
  std::vector<std::vector<double>> chains(1, std::vector<double>(kS, 1.0));
  std::fill(chains[0].begin(), chains[0].begin() + kS / 2, 4.0);
  std::shuffle(chains[0].begin(), chains[0].end(), std::mt19937(5));
  const SampleTrace trace = traceOf(chains);
  const Summaries result = summarise(trace, {2.0}, {}, {});
  EXPECT_DOUBLE_EQ(result.transcripts.logMuGibbs[0], std::log(2.5));
  std::vector<double> logs(kS);
  for (std::size_t s = 0; s < kS; ++s) logs[s] = std::log(chains[0][s]);
  EXPECT_EQ(result.transcripts.mcse[0], mcseOfLogChain(logs));
}

TEST(Summarise, ItemsWithoutNumberedMembersOrAConstantChain) {
  // Transcript 0 is constant; the empty group and the gene without members sum to zeros.
  std::vector<std::vector<double>> chains(1, std::vector<double>(kS, 2.0));
  const SampleTrace trace = traceOf(chains);
  const Summaries result = summarise(trace, {2.0}, {{}}, {{}});
  EXPECT_EQ(result.transcripts.logMuGibbs[0], std::log(2.0));
  EXPECT_TRUE(std::isnan(result.transcripts.mcse[0]));
  for (const LevelSummary* level : {&result.groups, &result.genes}) {
    EXPECT_EQ(level->emValue[0], 0.0);
    EXPECT_EQ(level->logMuGibbs[0], -kInf);
    EXPECT_TRUE(std::isnan(level->mcse[0]));
  }
}

TEST(Summarise, NoTranscripts) {
  std::vector<std::vector<double>> none;
  const SampleTrace trace = traceOf(none);
  const Summaries result = summarise(trace, {}, {{}, {}}, {{}});
  EXPECT_TRUE(result.transcripts.logMuGibbs.empty());
  ASSERT_EQ(result.groups.logMuGibbs.size(), 2u);
  EXPECT_EQ(result.groups.logMuGibbs[1], -kInf);
  ASSERT_EQ(result.genes.mcse.size(), 1u);
  EXPECT_TRUE(std::isnan(result.genes.mcse[0]));
}

}  // namespace
}  // namespace talvo
