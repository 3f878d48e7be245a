#include "summary/summaries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>

#include "common/error.hpp"
#include "common/number_format.hpp"
#include "estimation/sample_trace.hpp"
#include "summary/autocorrelation.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

using testing::inputErrorMessage;
using testing::TempDir;
using testing::writeFile;

constexpr std::size_t kS = kTraceSamples;
constexpr double kInf = std::numeric_limits<double>::infinity();

/// A trace as the sampler writes it: line s holds sample s of every transcript, each value
/// followed by one space.
std::string traceText(std::size_t nT,
                      const std::function<double(std::size_t, std::size_t)>& value) {
  std::string text;
  for (std::size_t s = 0; s < kS; ++s) {
    for (std::size_t t = 0; t < nT; ++t) text += formatGeneral6(value(s, t)) + " ";
    text += "\n";
  }
  return text;
}

// ---- readTrace ----

TEST(ReadTrace, StoresSampleSOfTranscriptTAtTTimes1024PlusS) {
  TempDir dir;
  // Enough text to cross the reader's block boundaries many times, tokens of varying length.
  const std::size_t nT = 700;
  const std::string path = writeFile(
      dir.file("trace"),
      traceText(nT, [&](std::size_t s, std::size_t t) { return static_cast<double>(s * nT + t); }));
  const std::vector<double> samples = readTrace(path, static_cast<std::int32_t>(nT));
  ASSERT_EQ(samples.size(), nT * kS);
  std::size_t wrong = 0;
  for (std::size_t t = 0; t < nT; ++t)
    for (std::size_t s = 0; s < kS; ++s) wrong += samples[t * kS + s] != double(s * nT + t);
  EXPECT_EQ(wrong, 0u);
}

TEST(ReadTrace, ReadsBackWhatTheTraceWriterWrote) {
  // Values of every magnitude the sampler may draw, read back as their six-digit renderings.
  const std::size_t nT = 5;
  std::mt19937_64 rng(11);
  std::vector<double> written(nT * kS);
  SampleTrace trace = SampleTrace::create();
  std::vector<double> mu(nT);
  for (std::size_t s = 0; s < kS; ++s) {
    for (std::size_t t = 0; t < nT; ++t) {
      mu[t] = std::ldexp(double(rng() % 1000003) + 0.5, int(rng() % 2100) - 1100);
      written[t * kS + s] = std::strtod(formatGeneral6(mu[t]).c_str(), nullptr);
    }
    trace.appendState(mu);
  }
  trace.close();
  EXPECT_EQ(readTrace(trace.path(), static_cast<std::int32_t>(nT)), written);
  trace.remove();
}

TEST(ReadTrace, ValuesAreCorrectlyRoundedWhateverTheLineLayout) {
  // Magnitudes a chain usually holds, each read back as strtod reads its rendering; then the
  // same numbers laid out two samples a line must give the same buffer.
  TempDir dir;
  const std::size_t nT = 300;
  std::mt19937_64 rng(5);
  std::vector<double> expected(nT * kS);
  const std::string text = traceText(nT, [&](std::size_t s, std::size_t t) {
    const double v = (double(rng() % 1000000) + 1) * std::pow(10.0, double(rng() % 30) - 15);
    expected[t * kS + s] = std::strtod(formatGeneral6(v).c_str(), nullptr);
    return v;
  });
  EXPECT_EQ(readTrace(writeFile(dir.file("trace"), text), static_cast<std::int32_t>(nT)), expected);
  std::string paired = text;
  for (std::size_t at = 0, line = 0; (at = paired.find('\n', at)) != std::string::npos; ++at)
    if (line++ % 2 == 0) paired[at] = ' ';
  EXPECT_EQ(readTrace(writeFile(dir.file("paired"), paired), static_cast<std::int32_t>(nT)),
            expected);
}

TEST(ReadTrace, AcceptsEveryFormOfTheWriterAndAnyWhiteSpace) {
  TempDir dir;
  // Line structure carries nothing: sample 0 here spans two lines, with tabs and carriage returns.
  std::string text = "inf\t\t-inf \r\n  nan\n2.5e+06 1e-05 4.94066e-324\n";
  for (std::size_t s = 2; s < kS; ++s) text += "0.333333 -2.5 1024 \n";
  const std::vector<double> samples = readTrace(writeFile(dir.file("trace"), text), 3);
  ASSERT_EQ(samples.size(), 3 * kS);
  EXPECT_EQ(samples[0], kInf);
  EXPECT_EQ(samples[kS], -kInf);
  EXPECT_TRUE(std::isnan(samples[2 * kS]));
  EXPECT_EQ(samples[1], 2.5e6);
  EXPECT_EQ(samples[kS + 1], 1e-05);
  EXPECT_EQ(samples[2 * kS + 1], 4.94066e-324);
  EXPECT_EQ(samples[kS - 1], 0.333333);
  EXPECT_EQ(samples[2 * kS - 1], -2.5);
  EXPECT_EQ(samples[3 * kS - 1], 1024.0);
}

TEST(ReadTrace, NoTranscriptsReadsNothing) {
  TempDir dir;
  EXPECT_TRUE(readTrace(writeFile(dir.file("trace"), std::string(kS, '\n')), 0).empty());
}

TEST(ReadTrace, DamagedOrMissingTraceIsAnInputError) {
  TempDir dir;
  const std::string path = dir.file("trace");
  const std::string twoPerLine = traceText(2, [](std::size_t, std::size_t) { return 1.5; });
  const std::string damaged = "Error: the sample trace '" + path + "' is damaged: ";
  struct Case {
    const char* name;
    std::string text;
    std::int32_t nT;
    std::string message;
  };
  const Case cases[] = {
      {"one number short", twoPerLine.substr(0, twoPerLine.size() - 5), 2,
       damaged + "expected 1024 x 2 numbers, found 2047.\n"},
      {"one number too many", twoPerLine + "7 ", 2,
       damaged + "expected 1024 x 2 numbers, found 2049.\n"},
      {"a number without transcripts", std::string(kS, '\n') + "1\n", 0,
       damaged + "expected 1024 x 0 numbers, found 1.\n"},
      {"a token that is not a number", "1.5 1.5x " + twoPerLine.substr(8), 2,
       damaged + "number 2 ('1.5x') is not a number.\n"},
      {"empty file", "", 1, damaged + "expected 1024 x 1 numbers, found 0.\n"},
  };
  for (const Case& c : cases) {
    writeFile(path, c.text);
    EXPECT_EQ(inputErrorMessage([&] { readTrace(path, c.nT); }), c.message) << c.name;
  }
  EXPECT_EQ(inputErrorMessage([&] { readTrace(dir.file("missing"), 2); }),
            "talvo: talvo.cpp:630: int main(int, char**): Assertion `ifs.good()' failed.\n");
}

// ---- memberNumbers ----

TEST(MemberNumbers, DropsIdsWithoutNumberAndKeepsRepeats) {
  TranscriptIndex index;
  index.findOrAdd("A");
  index.findOrAdd("B");
  index.findOrAdd("C");
  EXPECT_EQ(memberNumbers({{"C", "nohit", "A"}, {}, {"nohit"}, {"B", "B"}}, index),
            (std::vector<std::vector<std::int32_t>>{{2, 0}, {}, {}, {1, 1}}));
}

// ---- summarise ----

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

/// A chain of independent draws between 0.5 and 10.5, the same on every platform.
std::vector<double> randomChain(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> chain(kS);
  for (double& x : chain) x = 0.5 + double(rng() % 1000) / 100.0;
  return chain;
}

TEST(Summarise, SumsMembersSampleBySample) {
  const std::vector<std::vector<double>> chains{randomChain(1), randomChain(2), randomChain(3)};
  const std::vector<double> mu_em{3.0, 0.5, 6.0};
  std::vector<double> samples;
  for (const auto& chain : chains) samples.insert(samples.end(), chain.begin(), chain.end());

  // Transcript 1 belongs to two groups; gene 0 lists transcript 2 twice.
  const std::vector<std::vector<std::int32_t>> groups{{1, 2}, {0, 1}, {0}};
  const std::vector<std::vector<std::int32_t>> genes{{2, 2}, {0, 1, 2}};
  const Summaries result = summarise(samples, mu_em, groups, genes);

  ASSERT_EQ(result.transcripts.mcse.size(), 3u);
  ASSERT_EQ(result.groups.mcse.size(), 3u);
  ASSERT_EQ(result.genes.mcse.size(), 2u);
  for (std::size_t t = 0; t < 3; ++t) {
    Expected alone;
    alone.add(mu_em[t], chains[t]);
    expectItem(result.transcripts, t, alone, "transcript");
  }
  const std::pair<const char*, const std::vector<std::vector<std::int32_t>>*> levels[] = {
      {"group", &groups}, {"gene", &genes}};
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

TEST(Summarise, LogOfTheMeanNotTheMeanOfTheLogs) {
  // Samples 1 and 4, 512 of each in a random order: the mean is 2.5, the mean of the logs log 2.
  std::vector<double> samples(kS, 1.0);
  std::fill(samples.begin(), samples.begin() + kS / 2, 4.0);
  std::shuffle(samples.begin(), samples.end(), std::mt19937(5));
  const Summaries result = summarise(samples, {2.0}, {}, {});
  EXPECT_DOUBLE_EQ(result.transcripts.logMuGibbs[0], std::log(2.5));
  std::vector<double> logs(kS);
  for (std::size_t s = 0; s < kS; ++s) logs[s] = std::log(samples[s]);
  EXPECT_EQ(result.transcripts.mcse[0], mcseOfLogChain(logs));
}

TEST(Summarise, ItemsWithoutNumberedMembersOrAConstantChain) {
  // Transcript 0 is constant; the empty group and the gene without members sum to zeros.
  std::vector<double> samples(kS, 2.0);
  const Summaries result = summarise(samples, {2.0}, {{}}, {{}});
  EXPECT_EQ(result.transcripts.logMuGibbs[0], std::log(2.0));
  EXPECT_TRUE(std::isnan(result.transcripts.mcse[0]));
  for (const LevelSummary* level : {&result.groups, &result.genes}) {
    EXPECT_EQ(level->emValue[0], 0.0);
    EXPECT_EQ(level->logMuGibbs[0], -kInf);
    EXPECT_TRUE(std::isnan(level->mcse[0]));
  }
}

TEST(Summarise, NoTranscripts) {
  const Summaries result = summarise({}, {}, {{}, {}}, {{}});
  EXPECT_TRUE(result.transcripts.logMuGibbs.empty());
  ASSERT_EQ(result.groups.logMuGibbs.size(), 2u);
  EXPECT_EQ(result.groups.logMuGibbs[1], -kInf);
  ASSERT_EQ(result.genes.mcse.size(), 1u);
  EXPECT_TRUE(std::isnan(result.genes.mcse[0]));
}

}  // namespace
}  // namespace talvo
