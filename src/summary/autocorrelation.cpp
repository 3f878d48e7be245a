#include "summary/autocorrelation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include "formats/run_constants.hpp"

namespace talvo {
namespace {

constexpr double kPi = 3.141592653589793;
// The bit reversal handles at most this many index bits.
constexpr int kMaxFftBits = 20;
constexpr int kMaxChainLength = 2097152;  // 2^21

// Writes the message of a non-zero code on standard error; returns the code.
int report(int code) {
  if (code != 0) std::cerr << autocorrelationMessage(code) << '\n' << std::flush;
  return code;
}

void negate(double* values, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) values[k] = -values[k];
}

bool isPowerOfTwo(std::size_t n) {
  for (std::size_t v = n; v > 1; v /= 2) {
    if (v % 2 != 0) return false;
  }
  return true;
}

struct Complex {
  double re;
  double im;
};

// z times the conjugate of v, in the operand order the results are defined by.
Complex timesConjugate(Complex z, Complex v) {
  return {z.re * v.re + z.im * v.im, z.im * v.re - z.re * v.im};
}

// The twiddle factor w of one radix-4 pass with its square and cube. w advances by the angle
// 2 theta per step through the trigonometric recurrence, renormalised by one Newton step.
struct Twiddle {
  Complex w{1.0, 0.0};
  Complex w2{1.0, 0.0};
  Complex w3{1.0, 0.0};
  double wpr;
  double wpi;

  explicit Twiddle(std::size_t span) {
    const double theta = kPi / static_cast<double>(span);
    const double s = std::sin(theta);
    wpr = (-2.0 * s) * s;
    wpi = std::sin(theta + theta);
  }

  void advance() {
    const double tr = (w.re * wpr - w.im * wpi) + w.re;
    const double ti = w.im + (wpr * w.im + wpi * w.re);
    const double g = (tr * tr + ti * ti) * (-0.5) + 1.5;
    w = {tr * g, ti * g};
    w2 = {w.re * w.re - w.im * w.im, (w.re + w.re) * w.im};
    w3 = {w.re * w2.re - w.im * w2.im, w.re * w2.im + w2.re * w.im};
  }
};

// One radix-4 decimation-in-frequency pass over blocks of span 4 * quarter. The quarter-frequency
// output goes to i2 and the half-frequency output to i1, which the final bit reversal puts in
// order.
void radix4Pass(double* re, double* im, std::size_t n, std::size_t quarter) {
  const std::size_t span = 4 * quarter;
  Twiddle twiddle(span);
  for (std::size_t j = 0; j < quarter; ++j) {
    for (std::size_t i0 = j; i0 < n; i0 += span) {
      const std::size_t i1 = i0 + quarter;
      const std::size_t i2 = i1 + quarter;
      const std::size_t i3 = i2 + quarter;
      const Complex a0{re[i2] + re[i0], im[i2] + im[i0]};
      const Complex a1{re[i0] - re[i2], im[i0] - im[i2]};
      const Complex b0{re[i3] + re[i1], im[i3] + im[i1]};
      const Complex b1{re[i1] - re[i3], im[i1] - im[i3]};
      re[i0] = a0.re + b0.re;
      im[i0] = a0.im + b0.im;
      Complex p{a1.re + b1.im, a1.im - b1.re};
      Complex q{a0.re - b0.re, a0.im - b0.im};
      Complex r{a1.re - b1.im, a1.im + b1.re};
      if (j > 0) {
        p = timesConjugate(p, twiddle.w);
        q = timesConjugate(q, twiddle.w2);
        r = timesConjugate(r, twiddle.w3);
      }
      re[i2] = p.re;
      im[i2] = p.im;
      re[i1] = q.re;
      im[i1] = q.im;
      re[i3] = r.re;
      im[i3] = r.im;
    }
    if (j + 1 < quarter) twiddle.advance();
  }
}

void radix2Pass(double* re, double* im, std::size_t n) {
  for (std::size_t j = 0; j < n; j += 2) {
    const double sumRe = re[j] + re[j + 1];
    const double sumIm = im[j] + im[j + 1];
    re[j + 1] = re[j] - re[j + 1];
    im[j + 1] = im[j] - im[j + 1];
    re[j] = sumRe;
    im[j] = sumIm;
  }
}

// Exchanges every element with the one at its bit-reversed index (n = 2^bits).
void bitReverse(double* re, double* im, std::size_t n) {
  std::size_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < r) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
    // Add one to r counting from its top bit down.
    std::size_t bit = n >> 1;
    while (bit > 0 && (r & bit) != 0) {
      r ^= bit;
      bit >>= 1;
    }
    r |= bit;
  }
}

// Replaces chain[0 .. n) by n times its circular autocovariance about its mean, from two forward
// transforms (n >= 0); owns the scratch array of the imaginary parts for the duration of the call.
int scaledAutocovariance(double* chain, int n) {
  const std::size_t size = static_cast<std::size_t>(n);
  std::vector<double> y(size, 0.0);
  const int code = fftWithoutMessage(chain, y.data(), n);
  if (code != 0) return code;
  for (std::size_t k = 0; k < size; ++k) {
    chain[k] = chain[k] * chain[k] + y[k] * y[k];
    y[k] = 0.0;
  }
  // Without the zero-frequency term the chain is centred on its mean.
  chain[0] = 0.0;
  return fftWithoutMessage(chain, y.data(), n);
}

}  // namespace

int fftWithoutMessage(double* re, double* im, int n) {
  const std::size_t size =
      n < 0 ? static_cast<std::size_t>(-static_cast<long long>(n)) : static_cast<std::size_t>(n);
  if (size < 4) return kFftLengthTooShort;
  // The inverse direction is the conjugate of the forward transform of the conjugate.
  if (n < 0) negate(im, size);
  if (!isPowerOfTwo(size)) return kFftLengthNotPowerOfTwo;

  int passes = 0;
  bool radix2Due = false;
  for (std::size_t q = size / 4; q > 0;) {
    radix4Pass(re, im, size, q);
    passes += 2;
    radix2Due = q > 1;
    q = q > 1 ? q / 4 : 0;
  }
  if (radix2Due) {
    radix2Pass(re, im, size);
    passes += 1;
  }
  if (n < 0) negate(im, size);
  if (passes > kMaxFftBits) return kFftLengthTooLong;
  bitReverse(re, im, size);
  return 0;
}

const char* autocorrelationMessage(int code) {
  switch (code) {
    case 0:
      return "";
    case kAutocorrelationLengthExceeded:
      return "Auto-correlation length exceeded";
    case kFftLengthTooShort:
      return "Fast Fourier length too short";
    case kFftLengthNotPowerOfTwo:
      return "Fast Fourier length must be power of 2";
    case kFftLengthTooLong:
      return "Fast Fourier length too long";
    default:
      return "Unknown auto-correlation failure";
  }
}

int fft(double* re, double* im, int n) { return report(fftWithoutMessage(re, im, n)); }

int sokal(const int* length, double* chain, double* variance, double* tau, int* window) {
  return report(sokalWithoutMessage(length, chain, variance, tau, window));
}

int sokalWithoutMessage(const int* length, double* chain, double* variance, double* tau,
                        int* window) {
  // A negative count of values is as short as an empty chain (fft reports it).
  const int n = std::max(*length, 0);
  if (n > kMaxChainLength) {
    return kAutocorrelationLengthExceeded;
  }
  const int code = scaledAutocovariance(chain, n);
  if (code != 0) return code;

  const std::size_t size = static_cast<std::size_t>(n);
  const double var = chain[0] / (static_cast<double>(n - 1) * static_cast<double>(n));
  const double scale = 1.0 / chain[0];
  for (std::size_t k = 0; k < size; ++k) chain[k] = chain[k] * scale;

  // Sokal's automatic window with factor 6: stop at the first lag M with
  // M > 3 (1 + 2 sum of rho_1 .. rho_M); S tracks the difference scaled by 1/6.
  double s = -1.0 / 3.0;
  int stop = n + 1;
  for (std::size_t k = 0; k < size; ++k) {
    s = s + (chain[k] - 1.0 / 6.0);
    if (s < 0) {
      stop = static_cast<int>(k) + 1;
      break;
    }
  }
  const double b = (static_cast<double>(stop) - 1.0) / 6.0 + s;
  *variance = var;
  *tau = b + b;
  *window = stop;
  return 0;
}

double logChainTau(std::span<const double> chain) {
  std::vector<double> logs(chain.size());
  for (std::size_t s = 0; s < chain.size(); ++s) logs[s] = std::log(chain[s]);
  const int length = static_cast<int>(logs.size());
  double variance = 0.0, tau = 0.0;
  int window = 0;
  if (sokalWithoutMessage(&length, logs.data(), &variance, &tau, &window) != 0)
    return std::numeric_limits<double>::infinity();
  return tau;
}

double effectiveSampleSize(double tau) { return std::isinf(tau) ? 0.0 : kKeptStates / tau; }

}  // namespace talvo
