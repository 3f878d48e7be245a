/*
 * Checks an in-place complex FFT on separate real and imaginary arrays, and the estimate of
 * variance, autocorrelation and correlation time that sokal makes from a chain. The expected
 * values come from slow direct sums in long double, from closed forms and from the known law of
 * seeded random chains. Both functions overwrite their input, so tests that need the original
 * afterwards keep a copy. Failures are checked by return code and by the text on std::cerr, which
 * CerrCapture redirects for the length of a scope.
 */
#include "summary/autocorrelation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace talvo {
namespace {

// 2^20 is the longest length that fft accepts, and 2^21 is the next power of two, the first to be
// rejected as too long.
constexpr int kTwoPow20 = 1 << 20;
constexpr int kTwoPow21 = 1 << 21;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Collects what is written to std::cerr while it lives.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  // Without this std::cerr would go on writing to a buffer that is destroyed with text_.
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  // Must be declared before old_, whose initializer already hands the buffer of text_ to
  // std::cerr.
  std::ostringstream text_;
  std::streambuf* old_;
};

// Seeded values in [-1, 1) built from the raw generator bits, the same on every platform.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : rng_(seed) {}
  // The top 53 bits form an integer below 2^53; scaling by 2^-52 puts it in [0, 2), so that 2^52,
  // for example, becomes 1 - 1 = 0. The standard fixes the output of mt19937_64, but not that of
  // its distributions, hence the arithmetic by hand.
  double operator()() { return static_cast<double>(rng_() >> 11) * 0x1p-52 - 1.0; }
  double gaussian() {  // Box-Muller
    // The added 0.5 keeps u above zero, where the logarithm is finite. Separate statements for u
    // and v fix the order of the two draws.
    const double u = (static_cast<double>(rng_() >> 11) + 0.5) * 0x1p-53;
    const double v = static_cast<double>(rng_() >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<double> uniformValues(std::size_t n, std::uint64_t seed) {
  Uniform draw(seed);
  std::vector<double> values(n);
  for (double& v : values) v = draw();
  return values;
}

// x[t] = rho x[t-1] + e[t] with standard normal e, started from its stationary law.
std::vector<double> ar1Chain(std::size_t n, double rho, std::uint64_t seed) {
  Uniform draw(seed);
  std::vector<double> chain(n);
  // The stationary variance is 1 / (1 - rho^2), so |rho| must be below 1. Starting from it means
  // that no burn-in has to be dropped.
  double x = draw.gaussian() / std::sqrt(1.0 - rho * rho);
  for (double& v : chain) {
    v = x;
    x = rho * x + draw.gaussian();
  }
  return chain;
}

// The defining sum, accumulated in long double; sign -1 is the forward direction.
std::vector<std::complex<long double>> naiveDft(const std::vector<double>& re,
                                                const std::vector<double>& im, int sign) {
  const std::size_t n = re.size();
  std::vector<std::complex<long double>> roots(n);
  for (std::size_t t = 0; t < n; ++t) {
    const long double angle = sign * 2 * std::numbers::pi_v<long double> *
                              static_cast<long double>(t) / static_cast<long double>(n);
    roots[t] = {std::cos(angle), std::sin(angle)};
  }
  std::vector<std::complex<long double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // The roots repeat with period n, so one table of n entries serves every product k * t: for
      // n = 4 and k = t = 3, 9 % 4 = 1 picks roots[1].
      sum += std::complex<long double>(re[t], im[t]) * roots[(k * t) % n];
    }
    out[k] = sum;
  }
  return out;
}

// sqrt(sum |a - b|^2) / sqrt(sum |b|^2).
double relativeL2Error(const std::vector<double>& re, const std::vector<double>& im,
                       const std::vector<std::complex<long double>>& expected) {
  long double error = 0, norm = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // std::norm is the squared magnitude, so the root is taken once, of the quotient of the two
    // sums.
    error += std::norm(std::complex<long double>(re[k], im[k]) - expected[k]);
    norm += std::norm(expected[k]);
  }
  return static_cast<double>(std::sqrt(error / norm));
}

TEST(Fft, LengthFourExamples) {
  struct Case {
    const char* name;
    int n;
    double re[4], im[4];
    double wantRe[4], wantIm[4];
  };
  // The roots for length 4 are just 1, -1, i and -i, so the results are exact and can be compared
  // with EXPECT_EQ. An impulse at 1 gives exp(-2 pi i k / 4), which is 1, -i, -1, i for k = 0 to
  // 3, and the inverse gives the conjugates.
  const Case cases[] = {
      {"impulse at 0", 4, {1, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}},
      {"impulse at 1", 4, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, -1, 0}, {0, -1, 0, 1}},
      {"impulse at 1, inverse", -4, {0, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, -1, 0}, {0, 1, 0, -1}},
      {"imaginary impulse at 3", 4, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, -1, 0, 1}, {1, 0, -1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> re(c.re, c.re + 4), im(c.im, c.im + 4);
    ASSERT_EQ(fft(re.data(), im.data(), c.n), 0) << c.name;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(re[k], c.wantRe[k]) << c.name << " k=" << k;
      EXPECT_EQ(im[k], c.wantIm[k]) << c.name << " k=" << k;
    }
  }
}

// Every power of two from 4 to 4096, so both one radix-4 pass plus the radix-2 pass (8) and
// radix-4 passes only (16) are covered, in both directions.
TEST(Fft, MatchesNaiveDftOnRandomInput) {
  const double tolerance = 1e-14;  // relative L2 error
  for (int n = 4; n <= 4096; n *= 2) {
    for (int sign : {-1, 1}) {
      std::vector<double> re = uniformValues(n, 100 + n), im = uniformValues(n, 200 + n);
      const auto expected = naiveDft(re, im, sign);
      // fft takes its direction from the sign of the length, positive for forward, while naiveDft
      // has -1 for forward; hence the minus.
      ASSERT_EQ(fft(re.data(), im.data(), -sign * n), 0);
      EXPECT_LT(relativeL2Error(re, im, expected), tolerance) << "n=" << n << " sign=" << sign;
    }
  }
}

TEST(Fft, ForwardThenInverseGivesNTimesTheInput) {
  for (int n : {4, 8, 64, 512, 1024, 65536}) {
    const std::vector<double> re0 = uniformValues(n, 7), im0 = uniformValues(n, 8);
    std::vector<double> re = re0, im = im0;
    ASSERT_EQ(fft(re.data(), im.data(), n), 0);
    ASSERT_EQ(fft(re.data(), im.data(), -n), 0);
    double worst = 0;
    for (int k = 0; k < n; ++k) {
      // Neither direction scales its result, so the round trip multiplies by n and the division
      // brings the input back.
      worst = std::max(worst, std::abs(re[k] / n - re0[k]));
      worst = std::max(worst, std::abs(im[k] / n - im0[k]));
    }
    // The bound grows with log2(n), as the number of passes does: 2e-14 for n = 4 and 1.6e-13 for
    // n = 65536.
    EXPECT_LT(worst, 1e-14 * std::log2(n)) << "n=" << n;
  }
}

TEST(Fft, RejectedLengthsReportTheirCodeAndMessage) {
  enum class Arrays { Untouched, ImaginaryNegated };
  struct Case {
    int n;
    int code;
    const char* message;
    Arrays arrays;
  };
  const char* tooShort = "Fast Fourier length too short\n";
  const char* notPower = "Fast Fourier length must be power of 2\n";
  // Shortness takes precedence: 3 is no power of two either, yet it is reported as too short. A
  // negative length that is long enough but no power of two comes back with its imaginary parts
  // negated, while -2 and -3 leave both arrays alone.
  const Case cases[] = {
      {0, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {1, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {2, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {3, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {-2, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {-3, kFftLengthTooShort, tooShort, Arrays::Untouched},
      {6, kFftLengthNotPowerOfTwo, notPower, Arrays::Untouched},
      {12, kFftLengthNotPowerOfTwo, notPower, Arrays::Untouched},
      {1000, kFftLengthNotPowerOfTwo, notPower, Arrays::Untouched},
      {-12, kFftLengthNotPowerOfTwo, notPower, Arrays::ImaginaryNegated},
      {-1000, kFftLengthNotPowerOfTwo, notPower, Arrays::ImaginaryNegated},
  };
  for (const Case& c : cases) {
    const std::size_t size = 1000;  // room for every length; only the first |n| may change
    const std::vector<double> re0 = uniformValues(size, 1), im0 = uniformValues(size, 2);
    std::vector<double> re = re0, im = im0;
    CerrCapture err;
    EXPECT_EQ(fft(re.data(), im.data(), c.n), c.code) << "n=" << c.n;
    EXPECT_EQ(err.text(), c.message) << "n=" << c.n;
    EXPECT_EQ(re, re0) << "n=" << c.n;
    std::vector<double> wantIm = im0;
    if (c.arrays == Arrays::ImaginaryNegated) {
      // For n = -12 the entries 0 to 11 change sign, and 12 to 999 must still equal the input.
      for (int k = 0; k < -c.n; ++k) wantIm[k] = -wantIm[k];
    }
    EXPECT_EQ(im, wantIm) << "n=" << c.n;
  }
}

// Moves bit b to position bits - 1 - b: with 3 bits, 6 (110) becomes 3 (011). Higher bits of i are
// dropped.
unsigned reverseBits(unsigned i, int bits) {
  unsigned r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
  return r;
}

// Past 2^20 the passes run but the reordering does not: an impulse at 1 leaves
// exp(-+2 pi i r / N) at every index whose bit reversal is r.
TEST(Fft, TooLongLeavesTheTransformInBitReversedOrder) {
  for (int sign : {1, -1}) {
    const int n = kTwoPow21;
    std::vector<double> re(n, 0.0), im(n, 0.0);
    re[1] = 1.0;
    CerrCapture err;
    EXPECT_EQ(fft(re.data(), im.data(), sign * n), kFftLengthTooLong);
    EXPECT_EQ(err.text(), "Fast Fourier length too long\n");
    double worst = 0;
    // A sample is enough here; the odd step passes through even and odd indices alike.
    for (unsigned i = 0; i < static_cast<unsigned>(n); i += 97) {
      // Index 1, for instance, reverses to 2^20 in 21 bits, which is half of n, so the angle there
      // is pi and the value -1.
      const double angle = 2.0 * std::numbers::pi * reverseBits(i, 21) / n;
      worst = std::max(worst, std::abs(re[i] - std::cos(angle)));
      // The imaginary part is -sin for the forward direction and +sin for the inverse, so adding
      // sign * sin cancels it in both.
      worst = std::max(worst, std::abs(im[i] + sign * std::sin(angle)));
    }
    EXPECT_LT(worst, 1e-13) << "sign=" << sign;
  }
}

TEST(Fft, LargestLengthIsAccepted) {
  std::vector<double> re(kTwoPow20, 0.0), im(kTwoPow20, 0.0);
  re[1] = 1.0;
  CerrCapture err;
  ASSERT_EQ(fft(re.data(), im.data(), kTwoPow20), 0);
  EXPECT_EQ(err.text(), "");
  double worst = 0;
  for (int k = 0; k < kTwoPow20; k += 89) {
    // At this length the reordering does run, so index k holds root k directly, without the bit
    // reversal of the test above.
    const double angle = 2.0 * std::numbers::pi * k / kTwoPow20;
    worst = std::max(worst, std::abs(re[k] - std::cos(angle)));
    worst = std::max(worst, std::abs(im[k] + std::sin(angle)));
  }
  EXPECT_LT(worst, 1e-13);
}

struct SokalResult {
  int code;
  double variance;
  double tau;
  int window;
};

// Calls sokal with its outputs preset to -7, so that a failure test can tell an output that was
// left alone from one that was written. The chain is taken by non-const reference because sokal
// replaces its contents.
SokalResult runSokal(std::vector<double>& chain, int length) {
  SokalResult r{-1, -7.0, -7.0, -7};
  r.code = sokal(&length, chain.data(), &r.variance, &r.tau, &r.window);
  return r;
}

TEST(Sokal, FailuresLeaveTheOutputsAlone) {
  struct Case {
    int length;
    int code;
    const char* message;
  };
  // A negative length is no inverse transform here: -8 counts as too short. 2^21 is a power of two
  // and fails as too long, whereas 2^21 + 1 gets a code of its own, not the one for lengths that
  // are no power of two.
  const Case cases[] = {
      {3, kFftLengthTooShort, "Fast Fourier length too short\n"},
      {-8, kFftLengthTooShort, "Fast Fourier length too short\n"},
      {24, kFftLengthNotPowerOfTwo, "Fast Fourier length must be power of 2\n"},
      {kTwoPow21, kFftLengthTooLong, "Fast Fourier length too long\n"},
      {kTwoPow21 + 1, kAutocorrelationLengthExceeded, "Auto-correlation length exceeded\n"},
  };
  for (const Case& c : cases) {
    // The minimum of 8 keeps the array size valid for the length -8, which would turn into a huge
    // std::size_t.
    const std::vector<double> original = uniformValues(std::max(c.length, 8), 3);
    std::vector<double> chain = original;
    CerrCapture err;
    const SokalResult r = runSokal(chain, c.length);
    EXPECT_EQ(r.code, c.code) << "length=" << c.length;
    EXPECT_EQ(err.text(), c.message) << "length=" << c.length;
    EXPECT_EQ(r.variance, -7.0) << "length=" << c.length;
    EXPECT_EQ(r.tau, -7.0) << "length=" << c.length;
    EXPECT_EQ(r.window, -7) << "length=" << c.length;
    // Rejected before any transform: the chain is as it was.
    if (c.code != kFftLengthTooLong) {
      EXPECT_EQ(chain, original) << "length=" << c.length;
    }
  }
}

TEST(Sokal, DegenerateChains) {
  struct Case {
    const char* name;
    double fill;
    double special;  // written at index 5
    double variance;
  };
  // A constant chain has zero variance, so its autocorrelations are 0 / 0, and an infinity or a
  // NaN spoils the mean. Tau is then NaN, no comparison with it holds, and the window ends at n +
  // 1 = 65 instead of at a stopping lag.
  const Case cases[] = {
      {"constant", 2.5, 2.5, 0.0},
      {"holding an infinity", 0.25, kInf, kNan},
      {"holding a NaN", 0.25, kNan, kNan},
  };
  const int n = 64;
  for (const Case& c : cases) {
    std::vector<double> chain(n, c.fill);
    chain[5] = c.special;
    const SokalResult r = runSokal(chain, n);
    EXPECT_EQ(r.code, 0) << c.name;
    // NaN is unequal to itself, so EXPECT_EQ could not check for it.
    if (std::isnan(c.variance)) {
      EXPECT_TRUE(std::isnan(r.variance)) << c.name << ": " << r.variance;
    } else {
      EXPECT_EQ(r.variance, c.variance) << c.name;
    }
    EXPECT_TRUE(std::isnan(r.tau)) << c.name << ": " << r.tau;
    EXPECT_EQ(r.window, n + 1) << c.name;
  }
}

TEST(Sokal, IndependentValuesGiveTauNearOne) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    std::vector<double> chain = uniformValues(1024, seed);
    const SokalResult r = runSokal(chain, 1024);
    ASSERT_EQ(r.code, 0);
    // tau - 1 is twice a sum of 3 or 4 lags, each with standard deviation 1/32.
    EXPECT_NEAR(r.tau, 1.0, 0.3) << "seed=" << seed;
    // The window is one more than the first lag M with M > 3 tau. A tau of 0.9 stops at lag 3, as
    // 3 > 2.7, and gives 4; a tau of 1.1 needs lag 4, as 3 < 3.3, and gives 5.
    EXPECT_TRUE(r.window == 4 || r.window == 5) << "seed=" << seed << " window=" << r.window;
  }
}

struct DirectSums {
  double variance;
  std::vector<double> rho;  // circular autocorrelation about the two-pass mean
};

// Takes the mean first and then sums the products for each lag, in long double. The work grows
// with the square of the length, so it suits short chains only.
DirectSums directSums(const std::vector<double>& x) {
  const std::size_t n = x.size();
  long double mean = 0;
  for (double v : x) mean += v;
  mean /= n;
  std::vector<long double> c(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    // The index wraps around the end, which makes the correlation circular: for n = 4, lag 3 pairs
    // x[2] with x[(2 + 3) % 4] = x[1].
    for (std::size_t t = 0; t < n; ++t) c[j] += (x[t] - mean) * (x[(t + j) % n] - mean);
  }
  // Needs at least two values that differ: the variance divides by n - 1, and each rho by c[0],
  // which makes rho[0] equal to 1.
  DirectSums d{static_cast<double>(c[0] / (n - 1)), std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) d.rho[j] = static_cast<double>(c[j] / c[0]);
  return d;
}

TEST(Sokal, VarianceAndAutocorrelationMatchDirectSums) {
  struct Case {
    const char* name;
    std::vector<double> chain;
  };
  const Case cases[] = {
      {"uniform, 4", uniformValues(4, 11)},
      {"uniform, 32", uniformValues(32, 12)},
      {"offset uniform, 128",
       [] {
         std::vector<double> v = uniformValues(128, 13);
         // The offset brings out cancellation: the squares are near 10^6 while the variance is
         // about 1/3, so digits are lost unless the mean is removed with care.
         for (double& x : v) x = 1000.0 + x;
         return v;
       }()},
      {"AR(1) 0.7, 1024", ar1Chain(1024, 0.7, 14)},
  };
  for (const Case& c : cases) {
    const DirectSums want = directSums(c.chain);
    std::vector<double> chain = c.chain;
    const SokalResult r = runSokal(chain, static_cast<int>(chain.size()));
    ASSERT_EQ(r.code, 0) << c.name;
    EXPECT_NEAR(r.variance, want.variance, 1e-12 * want.variance) << c.name;
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // After the call the chain holds its autocorrelation, with lag j at index j. The tolerance
      // is absolute because rho can be close to zero.
      EXPECT_NEAR(chain[j], want.rho[j], 1e-10) << c.name << " lag " << j;
    }
  }
}

// The window rule in exact terms: stop at the first lag M with M > 3 (1 + 2 sum rho_1..M).
TEST(Sokal, WindowAndTauFollowTheExactRule) {
  const std::vector<double> original = ar1Chain(1024, 0.6, 21);
  const DirectSums want = directSums(original);
  double sum = 0;
  int lag = 1;
  // Starts at lag 1, since lag 0 is the leading 1 in the formula. `sum` is kept at the stopping
  // lag for the check of tau below.
  for (; lag < 1024; ++lag) {
    sum += want.rho[lag];
    const double margin = lag - 3.0 * (1.0 + 2.0 * sum);
    // With a margin near zero, rounding alone could make sokal stop at another lag than this loop,
    // so a chain like that is refused as a fixture.
    ASSERT_GT(std::abs(margin), 1e-6) << "the fixture sits on a window boundary at lag " << lag;
    if (margin > 0) break;
  }
  ASSERT_LT(lag, 1024);
  ASSERT_GT(lag, 5);  // a correlated chain, not the trivial window

  std::vector<double> chain = original;
  const SokalResult r = runSokal(chain, 1024);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.window, lag + 1);
  EXPECT_NEAR(r.tau, 1.0 + 2.0 * sum, 1e-10);
}

TEST(Sokal, Ar1ChainGivesItsKnownTau) {
  const double rho = 0.9;
  // With tau = 19, these 262144 values are worth about 13800 independent ones.
  const int n = 1 << 18;
  std::vector<double> chain = ar1Chain(n, rho, 31);
  const SokalResult r = runSokal(chain, n);
  ASSERT_EQ(r.code, 0);
  // Expected (1 + rho) / (1 - rho) = 19; the estimate's standard deviation here is about 0.8.
  EXPECT_NEAR(r.tau, (1 + rho) / (1 - rho), 3.0);
  // The stationary variance is 1 / (1 - 0.81), about 5.26.
  EXPECT_NEAR(r.variance, 1.0 / (1.0 - rho * rho), 0.5);
}

}  // namespace
}  // namespace talvo
