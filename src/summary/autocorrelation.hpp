#pragma once

#include <span>

namespace talvo {

/// Result codes of fft and sokal.
inline constexpr int kAutocorrelationLengthExceeded = 100;
inline constexpr int kFftLengthTooShort = 200;
inline constexpr int kFftLengthNotPowerOfTwo = 201;
inline constexpr int kFftLengthTooLong = 202;

/// In-place unscaled fast Fourier transform of re[k] + i im[k], k < |n|: forward (exponent
/// -2 pi i k t / N) for n > 0, inverse direction for n < 0. Radix 4 with one closing radix-2
/// pass for odd log2 N; result in natural order. |n| must be a power of two from 4 to 2^20.
/// Returns 0, or a code above with its message on standard error.
int fft(double* re, double* im, int n);
/// fft without the message, for callers that report codes themselves.
int fftWithoutMessage(double* re, double* im, int n);

/// Sample variance (divisor N - 1) and integrated autocorrelation time (independent samples give
/// 1) of the chain of *length values, with Sokal's automatic window, factor 6. The chain is
/// overwritten by its normalised circular autocorrelation; *window is one past the last lag summed.
/// Returns 0, or a code above with its message on standard error (outputs then unchanged).
int sokal(const int* length, double* chain, double* variance, double* tau, int* window);
/// sokal without the message: safe inside a parallel region; the caller reports a non-zero code
/// with autocorrelationMessage afterwards.
int sokalWithoutMessage(const int* length, double* chain, double* variance, double* tau,
                        int* window);

/// The one-line message (without line end) of a code of fft or sokal; "" for 0.
const char* autocorrelationMessage(int code);

/// The integrated autocorrelation time of the logs of `chain` (kKeptStates values), as the
/// summaries compute it for their standard errors; infinite when it cannot be estimated.
double logChainTau(std::span<const double> chain);

/// The effective sample size kKeptStates / tau of a chain of kept states (0 for an infinite tau).
double effectiveSampleSize(double tau);

}  // namespace talvo
