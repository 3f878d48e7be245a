#pragma once

namespace talvo {

/// The most threads that talvo (-p, OMP_NUM_THREADS) and talvo-hits (-@) take.
inline constexpr int kMaxThreads = 1024;

}  // namespace talvo
