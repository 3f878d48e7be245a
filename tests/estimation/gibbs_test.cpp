#include "estimation/gibbs.hpp"

#include <fcntl.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "formats/run_constants.hpp"
#include "parallel/partition.hpp"
#include "test_support.hpp"

namespace talvo {
namespace {

// One row of M with its count. The list may be empty: the row then has size 0, but its reads still
// enter totalReads.
struct Combination {
  std::vector<std::int32_t> transcripts;  // ascending
  std::int32_t reads;
};

// The number of columns comes from scaledLengths, so each transcript index must be below its size.
// smallInput, for example, gives 6 rows, 5 columns, sizes 2, 1, 0, 3, 2, 1 and 27 reads in total.
EstimationInput makeInput(const std::vector<Combination>& combinations,
                          std::vector<double> scaledLengths) {
  EstimationInput input;
  input.M.rows = static_cast<std::int64_t>(combinations.size());
  input.M.cols = static_cast<std::int64_t>(scaledLengths.size());
  for (const Combination& c : combinations) {
    input.M.appendRow(c.transcripts);
    input.counts.push_back(c.reads);
    input.sizes.push_back(static_cast<std::int32_t>(c.transcripts.size()));
    input.totalReads += c.reads;
  }
  // Transposed after the last appendRow, so that MT covers all rows.
  input.MT = transpose(input.M);
  input.scaledLengths = std::move(scaledLengths);
  return input;
}

// Sets the default number of threads for the test's parallel regions.
class ScopedThreads {
 public:
  explicit ScopedThreads(int threads) : saved_(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  // Restores the earlier default, so a test's thread count does not carry over into later tests of
  // the same process.
  ~ScopedThreads() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

struct Generators {
  // Generator j is seeded with 1234 + j. The replay matches the sampler only while both use the
  // same generator type and seeds.
  explicit Generators(int threads) {
    for (int j = 0; j < threads; ++j) {
      all.push_back(gsl_rng_alloc(gsl_rng_mt19937));
      gsl_rng_set(all.back(), 1234 + static_cast<unsigned long>(j));
    }
  }
  ~Generators() {
    for (gsl_rng* r : all) gsl_rng_free(r);
  }
  std::vector<gsl_rng*> all;
};

// One sweep written out draw by draw: thread j's generator makes the multinomials of j's block of
// combinations in ascending order, then, once every allocation is made, the gammas of j's block
// of transcripts in ascending order.
void replaySweep(const EstimationInput& input, std::vector<double>& mu, Generators& generators,
                 int threads) {
  // Counts start at zero in each sweep. mu is not written until the second loop, so all
  // multinomials see the state from before the sweep, and the order in which the blocks are
  // replayed does not matter.
  std::vector<std::int64_t> reads(mu.size(), 0);
  for (int j = 0; j < threads; ++j) {
    const Block block = blockRange(input.nC(), threads, j);
    for (std::int32_t k = block.begin; k < block.end; ++k) {
      const auto row = input.M.row(k);
      std::vector<double> weights;
      for (std::int32_t t : row) weights.push_back(mu[t]);
      std::vector<unsigned int> counts(row.size());
      // The weights need not sum to 1, as GSL normalises them; a weight of 0 receives no reads.
      // Rows with a single transcript are drawn too, although the result is certain, because the
      // call can still advance the generator.
      gsl_ran_multinomial(generators.all[j], row.size(), static_cast<unsigned int>(input.counts[k]),
                          weights.data(), counts.data());
      for (std::size_t i = 0; i < row.size(); ++i) reads[row[i]] += counts[i];
    }
  }
  for (int j = 0; j < threads; ++j) {
    const Block block = blockRange(input.nT(), threads, j);
    for (std::int32_t t = block.begin; t < block.end; ++t) {
      // Adding 1.2 keeps the shape positive for a transcript without reads. Transcript 2 of
      // smallInput always has 4 reads: shape 5.2, scale 1 / 0.051, so a mean of about 102.
      mu[t] = gsl_ran_gamma(generators.all[j], static_cast<double>(reads[t]) + 1.2,
                            1.0 / (input.scaledLengths[t] + 0.001));
    }
  }
}

// The state as the trace keeps it.
std::vector<double> rounded(std::vector<double> mu) {
  for (double& value : mu) value = roundedToSixDigits(value);
  return mu;
}

// Every kept state of the trace, after waiting for its writes.
std::vector<std::vector<double>> keptStates(SampleTrace& trace) {
  trace.finish();
  std::vector<std::vector<double>> states(trace.stateCount(),
                                          std::vector<double>(trace.transcriptCount()));
  for (std::size_t s = 0; s < states.size(); ++s) trace.readState(s, 0, states[s]);
  return states;
}

// The descriptor of the one trace this process holds in `folder` (a file without a name).
int traceDescriptorIn(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code keeps a descriptor that cannot be resolved from throwing; such an entry is
    // skipped below.
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(folder + "/") && target.ends_with(" (deleted)")) {
      return std::stoi(entry.path().filename());
    }
  }
  return -1;
}

// Five transcripts, one with an EM estimate of 0, an empty combination, single-transcript and
// shared combinations: enough for three threads to own different blocks.
EstimationInput smallInput() {
  return makeInput({{{0, 1}, 10}, {{2}, 4}, {{}, 2}, {{1, 3, 4}, 7}, {{0, 4}, 3}, {{3}, 1}},
                   {0.1, 0.2, 0.05, 0.3, 1.0});
}
// Transcript 1 starts at 0, so in the first sweep all 10 reads of combination {0, 1} go to
// transcript 0. Its gamma of shape 1.2 then lets it compete in later sweeps.
const std::vector<double> kSmallStart = {3.0, 0.0, 2.0, 1.5, 0.25};

// A block's generator draws gsl_rng_alloc's stream for its seed, and no two generators share a
// cache line: each handle and state starts a line, and a handle fills its line.
TEST(BlockGenerator, GslStreamOnCacheLinesOfItsOwn) {
  const unsigned long seeds[] = {0, 1, 4357};
  std::vector<BlockGenerator> generators;
  generators.reserve(std::size(seeds));
  for (unsigned long seed : seeds) generators.emplace_back(seed);
  for (std::size_t j = 0; j < generators.size(); ++j) {
    gsl_rng* expected = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(expected, seeds[j]);
    gsl_rng* const r = generators[j].get();
    for (int draw = 0; draw < 2000; ++draw) {
      ASSERT_EQ(gsl_rng_get(r), gsl_rng_get(expected)) << "seed " << seeds[j] << ", draw " << draw;
    }
    gsl_rng_free(expected);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r->state) % 64, 0u);
  }
  EXPECT_EQ(sizeof(BlockGenerator) % 64, 0u);
}

// A sweep at a time (gibbsSweep, which runGibbs does not call: it is there for this test), so
// that the first wrong draw shows at the sweep that makes it, where runGibbs's last state would
// only show that some draw was wrong.
TEST(GibbsSweep, MakesTheDrawsOfEachThreadsGenerator) {
  const EstimationInput input = smallInput();
  for (int threads : {1, 3}) {
    ScopedThreads scoped(threads);
    GibbsWorkspace workspace(input, threads);
    Generators generators(threads);
    std::vector<double> mu = kSmallStart, expected = kSmallStart;
    // State and generators carry over between sweeps, so a sweep that uses up too many or too few
    // random numbers also shows in the next one.
    for (int sweep = 0; sweep < 3; ++sweep) {
      gibbsSweep(input, mu, workspace);
      replaySweep(input, expected, generators, threads);
      ASSERT_EQ(mu, expected) << threads << " threads, sweep " << sweep;
    }
  }
}

TEST(RunGibbs, WithOneThreadGeneratorZeroMakesEveryDraw) {
  const EstimationInput input = smallInput();
  ScopedThreads scoped(1);
  std::vector<double> mu = kSmallStart;
  SampleTrace trace = SampleTrace::create();
  std::ostringstream out;
  runGibbs(input, mu, trace, out);
  const std::vector<std::vector<double>> kept = keptStates(trace);
  // One state in eight of 8192 sweeps: 0, 8, 16 and so on up to 8184.
  ASSERT_EQ(kept.size(), 1024u);

  Generators generators(1);
  std::vector<double> expected = kSmallStart;
  replaySweep(input, expected, generators, 1);
  EXPECT_EQ(kept[0], rounded(expected)) << "the state after the first sweep";
  for (int sweep = 1; sweep <= 8; ++sweep) replaySweep(input, expected, generators, 1);
  EXPECT_EQ(kept[1], rounded(expected)) << "the state after sweep 8";
}

TEST(RunGibbs, EndsInTheStateOfTheDrawsOfEachThreadsGenerator) {
  // Seven threads: more than the combinations and the transcripts, so that some blocks are empty.
  const EstimationInput input = smallInput();
  for (int threads : {2, 7}) {
    ScopedThreads scoped(threads);
    std::vector<double> mu = kSmallStart, expected = kSmallStart;
    SampleTrace trace = SampleTrace::create();
    std::ostringstream out;
    runGibbs(input, mu, trace, out);
    Generators generators(threads);
    for (int sweep = 0; sweep < kGibbsIterations; ++sweep) {
      replaySweep(input, expected, generators, threads);
    }
    // Compared without rounding: mu holds the state after the last sweep, 8191, which is later
    // than the last kept one, 8184.
    EXPECT_EQ(mu, expected) << threads << " threads";
  }
}

TEST(RunGibbs, KeepsEveryEighthOfTheSweepsWhateverTheNumberOfTranscripts) {
  struct Case {
    const char* name;
    EstimationInput input;
    std::vector<double> start;
  };
  const Case cases[] = {
      {"no transcripts, one empty combination", makeInput({{{}, 3}}, {}), {}},
      {"one transcript", makeInput({{{0}, 5}}, {0.01}), {500.0}},
      {"two transcripts", makeInput({{{0, 1}, 4}, {{1}, 2}}, {0.01, 0.02}), {100.0, 200.0}},
  };
  ScopedThreads scoped(2);
  for (const Case& c : cases) {
    std::vector<double> mu = c.start;
    SampleTrace trace = SampleTrace::create();
    std::ostringstream out;
    runGibbs(c.input, mu, trace, out);
    trace.finish();
    EXPECT_EQ(trace.stateCount(), 1024u) << c.name;
    EXPECT_EQ(trace.transcriptCount(), static_cast<std::size_t>(c.input.nT())) << c.name;
    const std::string console = out.str();
    // rfind with position 0 tests whether the text starts with this line.
    EXPECT_EQ(console.rfind("Gibbs iteration 0       \r", 0), 0u) << c.name;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\r'), 8192) << c.name;
    const std::string last = "Gibbs iteration 8191       \r\n";
    EXPECT_EQ(console.substr(console.size() - last.size()), last) << c.name;
  }
}

TEST(RunGibbs, SameInputAndThreadsGiveTheSameTrace) {
  // 40 transcripts in 150 combinations of 1 to 5 transcripts, shared among four threads.
  std::vector<Combination> combinations;
  std::uint32_t state = 12345;
  // The arithmetic wraps modulo 2^32, giving the same input on each run. The shift drops the low
  // bits, which repeat with short periods in such a generator.
  const auto next = [&state] { return state = state * 1664525u + 1013904223u, state >> 8; };
  for (int k = 0; k < 150; ++k) {
    std::vector<std::int32_t> transcripts;
    const std::int32_t first = static_cast<std::int32_t>(next() % 40);
    const std::int32_t size = static_cast<std::int32_t>(1 + next() % 5);
    // Cut off at the last transcript: first 38 with size 5 gives 38 and 39. As first is at most
    // 39, no combination is empty.
    for (std::int32_t t = first; t < std::min(first + size, 40); ++t) transcripts.push_back(t);
    combinations.push_back({transcripts, static_cast<std::int32_t>(1 + next() % 50)});
  }
  const EstimationInput input = makeInput(combinations, std::vector<double>(40, 0.005));
  const std::vector<double> start(40, 1000.0);

  ScopedThreads scoped(4);
  std::vector<std::vector<double>> traces[2];
  for (auto& states : traces) {
    std::vector<double> mu = start;
    SampleTrace trace = SampleTrace::create();
    std::ostringstream out;
    runGibbs(input, mu, trace, out);
    states = keptStates(trace);
  }
  EXPECT_EQ(traces[0].size(), 1024u);
  // Guards against a chain that never moves, for which equal traces would prove little.
  EXPECT_NE(traces[0][0], traces[0][1]);
  EXPECT_TRUE(traces[0] == traces[1]) << "the traces differ";
}

TEST(RunGibbs, KeptStatesFollowTheConjugatePosterior) {
  // Transcripts 0 to 3 have combinations of their own; transcript 4 shares a combination with
  // transcript 3, whose estimate is so much larger that 4 receives (almost surely) no read in
  // any sweep, so its states come from the prior-like gamma of shape 1.2.
  const EstimationInput input =
      makeInput({{{0}, 50}, {{1}, 500}, {{2}, 5000}, {{3}, 1000000}, {{3, 4}, 5}},
                {0.001, 0.005, 0.01, 0.001, 0.002});
  // Transcript 4 starts at 0 and later averages 1.2 / 0.003 = 400, against about 5e8 for
  // transcript 3.
  std::vector<double> mu = {25000.0, 1e5, 5e5, 1e9, 0.0};
  ScopedThreads scoped(3);
  SampleTrace trace = SampleTrace::create();
  std::ostringstream out;
  runGibbs(input, mu, trace, out);
  const std::vector<std::vector<double>> states = keptStates(trace);
  ASSERT_EQ(states.size(), 1024u);

  // Transcript 3 is credited with its own 1000000 reads and the 5 shared ones.
  const double reads[] = {50, 500, 5000, 1000005, 0};
  for (std::int32_t t = 0; t < 5; ++t) {
    double sum = 0.0;
    bool positive = true;
    for (const auto& state : states) {
      sum += state[t];
      positive = positive && state[t] > 0.0;
    }
    const double shape = reads[t] + 1.2, scale = 1.0 / (input.scaledLengths[t] + 0.001);
    // With the read counts practically fixed, successive states are independent draws, so the
    // error of the mean is the gamma's standard deviation over sqrt(1024) = 32. For transcript 0:
    // shape 51.2, scale 500, mean 25600, error about 112, tolerance about 447.
    const double mcError = std::sqrt(shape) * scale / std::sqrt(1024.0);
    EXPECT_TRUE(positive) << "transcript " << t;
    EXPECT_NEAR(sum / 1024.0, shape * scale, 4.0 * mcError) << "transcript " << t;
  }
}

TEST(RunGibbs, StopsAtTheNextKeptStateWhenTheTraceCannotBeWritten) {
  const EstimationInput input = smallInput();
  std::vector<double> mu = kSmallStart;
  testing::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string savedTmpdir = saved ? saved : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  SampleTrace trace = SampleTrace::create();
  // TMPDIR matters just for create(); the error expected below still names the temporary folder
  // after this restore.
  saved ? setenv("TMPDIR", savedTmpdir.c_str(), 1) : unsetenv("TMPDIR");
  // Every write goes to a device that is always full.
  const int fd = traceDescriptorIn(tmp.path().string());
  ASSERT_GE(fd, 0);
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // dup2 keeps the descriptor's number, so the trace goes on writing to it unaware, and its writes
  // fail with ENOSPC.
  ASSERT_EQ(::dup2(full, fd), fd);
  ::close(full);
  std::ostringstream out;
  try {
    runGibbs(input, mu, trace, out);
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: cannot write the sample trace in '" +
                                         tmp.path().string() + "': No space left on device\n");
  }
  // The state after sweep 0 fails while sweeps 1 to 8 run; keeping the next one reports it.
  std::string expected;
  for (int i = 0; i <= 8; ++i) expected += "Gibbs iteration " + std::to_string(i) + "       \r";
  // The closing newline is expected although the run ends with an exception, so the error message
  // starts on a line of its own.
  EXPECT_EQ(out.str(), expected + "\n");
}

}  // namespace
}  // namespace talvo
