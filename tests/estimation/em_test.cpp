/*
 * Tests an iterative estimator that spreads read counts over transcripts, holding runEm and its
 * single phases against values worked by hand and against a slow sequential reference, plainEm.
 * Small builders turn rows of transcript indices, counts and lengths into an EstimationInput;
 * runOn feeds it to runEm and collects the estimate, step count and console text. Estimates are
 * mostly compared bit for bit, so the order of additions in the reference matters as much as its
 * formulas. The number of OpenMP threads is process-wide state, which the tests that change it put
 * back through a guard.
 */
#include "estimation/em.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parallel/partition.hpp"

namespace talvo {
namespace {

using Rows = std::vector<std::vector<std::int32_t>>;

// Row k of combinations belongs to counts[k], and a transcript's index is its position in lengths.
// An empty row is allowed and gets size 0.
EstimationInput makeInput(const Rows& combinations, const std::vector<std::int32_t>& counts,
                          const std::vector<double>& lengths) {
  EstimationInput input;
  for (const auto& row : combinations) {
    input.M.appendRow(row);
    input.sizes.push_back(static_cast<std::int32_t>(row.size()));
  }
  // The column count comes from the lengths, so a transcript that no row names still has a column.
  // Both dimensions are set before the transpose is taken.
  input.M.rows = static_cast<std::int64_t>(combinations.size());
  input.M.cols = static_cast<std::int64_t>(lengths.size());
  input.MT = transpose(input.M);
  input.counts = counts;
  input.scaledLengths = lengths;
  for (std::int32_t n : counts) input.totalReads += n;
  return input;
}

// The two-transcript example whose iterates halve the second value at every step.
EstimationInput workedExample() { return makeInput({{0, 1}, {0}}, {10, 10}, {1.0, 1.0}); }

// Overlapping combinations of one to eight transcripts over windows of neighbours, every
// transcript in at least one, with heavy-tailed counts.
EstimationInput randomInput(std::int32_t nT, std::int32_t nC, std::uint32_t seed) {
  // The standard fixes the engine's numbers but not those of the distributions, so an input can
  // differ between standard libraries. Tests therefore compare with plainEm on the same input, not
  // with stored results.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> size(1, 8);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Rows rows;
  std::vector<std::int32_t> counts;
  for (std::int32_t k = 0; k < nC; ++k) {
    // The first nT rows start at their own index, which covers every transcript as long as nC is
    // at least nT.
    const std::int32_t first = k < nT ? k : static_cast<std::int32_t>(rng() % nT);
    std::vector<std::int32_t> row{first};
    const std::int32_t c = size(rng);
    for (std::int32_t j = 1; j < c; ++j) {
      // Offsets run from 0 to 11 and are clamped to the last transcript: with nT 40, first 38 and
      // offset 5 give 39. Repeats are dropped, so a row can end up shorter than c.
      const std::int32_t t = std::min(nT - 1, first + static_cast<std::int32_t>(rng() % 12));
      if (std::find(row.begin(), row.end(), t) == row.end()) row.push_back(t);
    }
    std::sort(row.begin(), row.end());
    rows.push_back(row);
    // Inverse sampling of a Pareto distribution with minimum 3 and shape 1.3: a unit value of 0
    // gives the smallest count, 4, and 0.9 gives 1 + 17 = 18.
    counts.push_back(1 + static_cast<std::int32_t>(3.0 / std::pow(1.0 - unit(rng), 1.0 / 1.3)));
  }
  std::vector<double> lengths;
  // Lengths start at 0.2 because the estimator divides by them.
  for (std::int32_t t = 0; t < nT; ++t) lengths.push_back(0.2 + 3.0 * unit(rng));
  return makeInput(rows, counts, lengths);
}

// The estimator as written out plainly: every total recomputed for every transcript that needs
// it, every sum taken sequentially in ascending order.
struct PlainRun {
  std::vector<double> initial;
  // Copied out after step 0, since mu is overwritten by each later step.
  std::vector<double> firstStep;
  std::vector<double> mu;
  // One log likelihood gain per step, so the size is also the number of steps taken.
  std::vector<double> ratios;
};

double plainTotal(const EstimationInput& in, std::int64_t k, const std::vector<double>& v) {
  double total = 0.0;
  for (std::int32_t t : in.M.row(k)) total += v[t];
  return total;
}

double plainLogLikelihood(const EstimationInput& in, const std::vector<double>& v) {
  double combinations = 0.0;
  for (std::int32_t k = 0; k < in.nC(); ++k) {
    // The total of an empty row is 0, and its logarithm would turn the whole sum into minus
    // infinity or NaN.
    if (in.sizes[k] == 0) continue;
    combinations += static_cast<double>(in.counts[k]) * std::log(plainTotal(in, k, v));
  }
  double lengths = 0.0;
  for (std::int32_t t = 0; t < in.nT(); ++t) lengths -= v[t] * in.scaledLengths[t];
  double total = 0.0;
  // The two sums are completed separately and then added, combinations first. Running the length
  // terms into the first sum could round differently.
  total += combinations;
  total += lengths;
  return total;
}

PlainRun plainEm(const EstimationInput& in) {
  PlainRun run;
  std::vector<double> mu(in.nT(), 0.0);
  for (std::int32_t t = 0; t < in.nT(); ++t) {
    for (std::int32_t k : in.MT.row(t)) {
      // Each count is split evenly over its row: in the worked example transcript 0 starts at 10/2
      // + 10/1 = 15 and transcript 1 at 10/2 = 5. Empty rows do not occur in MT, so the size is
      // not 0 here.
      mu[t] += static_cast<double>(in.counts[k]) / static_cast<double>(in.sizes[k]);
    }
    mu[t] /= in.scaledLengths[t];
  }
  run.initial = mu;
  double old = plainLogLikelihood(in, mu);
  std::vector<double> next(in.nT());
  for (int i = 0;;) {
    // All new values are computed from the old mu, which is replaced only after the loop. From
    // (15, 5), transcript 0 gets (10/20 + 10/15) * 15 = 17.5 and transcript 1 gets 10/20 * 5 =
    // 2.5.
    for (std::int32_t t = 0; t < in.nT(); ++t) {
      double s = 0.0;
      for (std::int32_t k : in.MT.row(t)) {
        s += static_cast<double>(in.counts[k]) / plainTotal(in, k, mu);
      }
      // Multiplying before dividing is part of the expected result: another grouping may change
      // the last bit.
      next[t] = (s * mu[t]) / in.scaledLengths[t];
    }
    mu = next;
    if (i == 0) run.firstStep = mu;
    const double now = plainLogLikelihood(in, mu);
    run.ratios.push_back(now - old);
    ++i;
    if (i == 1000) break;
    old = now;
    // Written as a negation so that a NaN ratio ends the loop too, as does a ratio of exactly 0.1.
    if (!(run.ratios.back() > 0.1)) break;
  }
  run.mu = mu;
  return run;
}

struct EmRun {
  EmResult result;
  std::vector<double> mu;
  std::vector<double> mu_em;
  std::string console;
};

EmRun runOn(const EstimationInput& input) {
  EmRun run;
  // mu is handed over at full size and zeroed, while mu_em goes in empty.
  run.mu.assign(input.nT(), 0.0);
  std::ostringstream out;
  run.result = runEm(input, run.mu, run.mu_em, out);
  run.console = out.str();
  return run;
}

// Comparing bit patterns tells 0.0 from -0.0 and lets identical NaNs match, which == on doubles
// does not.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> b;
  for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
  return b;
}

std::string fixed5(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", x);
  return text;
}

// Step lines end in a carriage return; a newline follows only the header and the last step.
std::string expectedConsole(const std::vector<double>& ratios) {
  std::string text = "Max. number of iterations: 1000. Epsilon: 0.10000.\n";
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    text += "EM iteration " + std::to_string(i) + ", log likelihood ratio: " + fixed5(ratios[i]) +
            "            \r";
  }
  return text + "\n";
}

// Restores the default number of threads when a test has changed it.
class ThreadCountGuard {
 public:
  // The guard must be built before omp_set_num_threads is called, or it would save the changed
  // number.
  ThreadCountGuard() : saved_(omp_get_max_threads()) {}
  ~ThreadCountGuard() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

// The phases one region at a time (emInitialValue, emLogLikelihood, emStep, which runEm does not
// call: they are there for these tests), so that a wrong phase shows itself, where runEm's
// estimate would only show that some phase is wrong.
TEST(EmPhases, WorkedExampleInitialValueAndLogLikelihood) {
  const EstimationInput input = workedExample();
  std::vector<double> mu;
  emInitialValue(input, mu);
  EXPECT_EQ(mu, (std::vector<double>{15.0, 5.0}));
  EmWorkspace work = makeEmWorkspace(input);
  EXPECT_DOUBLE_EQ(emLogLikelihood(input, mu, work),
                   10 * std::log(20.0) + 10 * std::log(15.0) - 20);
  std::vector<double> next(2);
  // The returned likelihood is that of the new values in next, not of mu: the expected 17.5 is
  // next[0], and the sum stays 20.
  const double likelihood = emStep(input, mu, next, work);
  EXPECT_DOUBLE_EQ(next[0], 35.0 / 2);
  EXPECT_DOUBLE_EQ(next[1], 5.0 / 2);
  EXPECT_DOUBLE_EQ(likelihood, 10 * std::log(20.0) + 10 * std::log(17.5) - 20);
}

TEST(RunEm, WorkedExample) {
  const EmRun run = runOn(workedExample());
  // The iterates are (15, 5), then (20 - 5/2^i, 5/2^i); the ratios follow from the plain formula.
  auto likelihood = [](double a, double b) {
    return 10 * std::log(a + b) + 10 * std::log(a) - a - b;
  };
  std::vector<double> ratios;
  double a = 15.0, b = 5.0;
  // As a + b stays 20, each gain is 10 log(new a / old a): about 1.54, 0.69, 0.33, 0.16 and 0.08.
  // The fifth is the first not above 0.1, hence five steps.
  for (int i = 0; i < 5; ++i) {
    const double before = likelihood(a, b);
    b /= 2;
    a = 20.0 - b;
    ratios.push_back(likelihood(a, b) - before);
  }
  EXPECT_EQ(run.console, expectedConsole(ratios));
  EXPECT_EQ(fixed5(ratios.front()), "1.54151");
  EXPECT_EQ(run.result.steps, 5);
  EXPECT_NEAR(run.result.lastRatio, ratios.back(), 1e-9);
  EXPECT_NEAR(run.mu_em[0], 635.0 / 32, 1e-12);
  EXPECT_NEAR(run.mu_em[1], 5.0 / 32, 1e-12);
  EXPECT_EQ(bits(run.mu), bits(run.mu_em));
}

TEST(RunEm, OneTranscriptInOneCombination) {
  // The start value 7 / 2 = 3.5 is already a fixed point, but the ratio is tested only after a
  // step, so one step is still made and reported.
  const EmRun run = runOn(makeInput({{0}}, {7}, {2.0}));
  EXPECT_EQ(run.console,
            "Max. number of iterations: 1000. Epsilon: 0.10000.\n"
            "EM iteration 0, log likelihood ratio: 0.00000            \r\n");
  EXPECT_EQ(run.mu_em, (std::vector<double>{3.5}));
  EXPECT_EQ(run.result.steps, 1);
}

TEST(RunEm, WritesFixedNotationAndLeavesTheStreamsFormatAlone) {
  std::vector<double> mu(1, 0.0), mu_em;
  std::ostringstream out;
  out << std::scientific << std::setprecision(2);
  runEm(makeInput({{0}}, {7}, {2.0}), mu, mu_em, out);
  EXPECT_EQ(out.str(),
            "Max. number of iterations: 1000. Epsilon: 0.10000.\n"
            "EM iteration 0, log likelihood ratio: 0.00000            \r\n");
  // This empties the text but keeps the format flags, so the next number shows whether scientific
  // notation with two digits survived the run.
  out.str("");
  out << 2.5;
  EXPECT_EQ(out.str(), "2.50e+00");
}

TEST(RunEm, StopsAfterTheFirstStepWhoseRatioIsAtMostEpsilon) {
  // A small but positive first gain: the estimate is the first iterate, not the initial value.
  const EstimationInput input = makeInput({{0, 1}, {0}, {1}}, {10, 4, 2}, {1.0, 1.0});
  const PlainRun plain = plainEm(input);
  // These two checks secure the premise: the values go from (9, 7) to (9.625, 6.375), a gain of
  // about 0.08.
  ASSERT_GT(plain.ratios.front(), 0.0);
  ASSERT_LE(plain.ratios.front(), 0.1);
  const EmRun run = runOn(input);
  EXPECT_EQ(run.result.steps, 1);
  EXPECT_EQ(bits(run.mu_em), bits(plain.firstStep));
  EXPECT_NE(run.mu_em, plain.initial);
  EXPECT_EQ(run.console, expectedConsole(plain.ratios));
}

TEST(RunEm, StopsAtTheStepBound) {
  // Two transcripts share nearly all reads; the small unique combination pulls the estimate
  // towards its transcript so slowly that every gain stays above epsilon. Two threads keep the
  // thousand regions cheap on a busy machine.
  const ThreadCountGuard guard;
  omp_set_num_threads(2);
  // Each step divides the second value by 1.001, so the gain falls only from about 2 to about 0.45
  // over 1000 steps.
  const EstimationInput input = makeInput({{0, 1}, {0}}, {2000000, 2000}, {1.0, 1.0});
  const EmRun run = runOn(input);
  EXPECT_EQ(run.result.steps, 1000);
  EXPECT_GT(run.result.lastRatio, 0.1);
  const std::string last = "EM iteration 999, log likelihood ratio: ";
  EXPECT_NE(run.console.find(last), std::string::npos);
  // Labels count from 0, so the thousandth step is labelled 999.
  EXPECT_EQ(run.console.find("EM iteration 1000"), std::string::npos);
  const PlainRun plain = plainEm(input);
  EXPECT_EQ(bits(run.mu_em), bits(plain.mu));
  // The steps run in many teams; every line comes once, in order.
  EXPECT_EQ(run.console, expectedConsole(plain.ratios));
}

TEST(RunEm, EmptyCombinationDoesNotChangeTheCourse) {
  const EmRun plain = runOn(workedExample());
  // The empty row sits in the middle, so the row after it moves to index 2 and a mix-up of indices
  // would show as well.
  const EmRun withEmpty = runOn(makeInput({{0, 1}, {}, {0}}, {10, 3, 10}, {1.0, 1.0}));
  EXPECT_EQ(withEmpty.console, plain.console);
  EXPECT_EQ(withEmpty.result.steps, 5);
  EXPECT_EQ(bits(withEmpty.mu_em), bits(plain.mu_em));
}

TEST(RunEm, MatchesThePlainEstimatorBitForBitOnAnyNumberOfThreads) {
  const ThreadCountGuard guard;
  struct Case {
    const char* name;
    EstimationInput input;
    std::vector<int> threads;
  };
  const Case cases[] = {
      {"random, 300 transcripts", randomInput(300, 900, 7), {1, 2, 3, 8}},
      {"random, 40 transcripts", randomInput(40, 60, 11), {1, 3, 8}},
      {"more threads than items",
       makeInput({{0, 1}, {1, 2}, {2}}, {5, 40, 3}, {1.5, 0.5, 2.0}),
       {1, 5, 16}},
  };
  for (const Case& c : cases) {
    const PlainRun plain = plainEm(c.input);
    ASSERT_GT(plain.ratios.size(), 2u) << c.name;
    for (int threads : c.threads) {
      omp_set_num_threads(threads);
      const EmRun run = runOn(c.input);
      EXPECT_EQ(bits(run.mu_em), bits(plain.mu)) << c.name << ", threads " << threads;
      EXPECT_EQ(run.result.steps, static_cast<std::int32_t>(plain.ratios.size()))
          << c.name << ", threads " << threads;
      // With more threads the likelihood is added from partial sums, which may round differently,
      // so the exact text is required only for one thread.
      if (threads == 1) {
        EXPECT_EQ(run.console, expectedConsole(plain.ratios)) << c.name;
      }
    }
  }
}

TEST(EmPhases, LogLikelihoodAddsThePartialSumsInThreadOrder) {
  const ThreadCountGuard guard;
  const EstimationInput input = randomInput(300, 900, 7);
  std::vector<double> mu;
  emInitialValue(input, mu);
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    // Eight slots match the largest thread count in the list above; a larger one needs larger
    // arrays.
    double combinations[8] = {}, lengths[8] = {};
    for (int i = 0; i < threads; ++i) {
      const Block cb = blockRange(input.nC(), threads, i);
      for (std::int32_t k = cb.begin; k < cb.end; ++k) {
        combinations[i] += input.counts[k] * std::log(plainTotal(input, k, mu));
      }
      const Block tb = blockRange(input.nT(), threads, i);
      for (std::int32_t t = tb.begin; t < tb.end; ++t) lengths[i] -= mu[t] * input.scaledLengths[t];
    }
    double expected = 0.0;
    // All partial sums of the combinations come before those of the lengths; interleaving them by
    // thread could change the last bits.
    for (int i = 0; i < threads; ++i) expected += combinations[i];
    for (int i = 0; i < threads; ++i) expected += lengths[i];
    EmWorkspace work = makeEmWorkspace(input);
    // Repeated because a sum added in the order threads happen to finish could match once by
    // chance.
    for (int repeat = 0; repeat < 10; ++repeat) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(emLogLikelihood(input, mu, work)),
                std::bit_cast<std::uint64_t>(expected))
          << "threads " << threads;
    }
  }
}

}  // namespace
}  // namespace talvo
