#pragma once

#include <cstdint>
#include <vector>

#include "input/sparse_matrix.hpp"

namespace talvo {

/// Everything the estimators read. Built once after reading; only `mu` is written later.
struct EstimationInput {
  CsrMatrix M;                        // nC x nT
  CsrMatrix MT;                       // nT x nC
  std::vector<std::int32_t> counts;   // CombinationCounts, n_k
  std::vector<std::int32_t> sizes;    // CombinationSizes, c_k
  std::vector<double> scaledLengths;  // ScaledLengths, L_t
  std::int32_t totalReads = 0;

  std::int32_t nC() const { return static_cast<std::int32_t>(counts.size()); }
  std::int32_t nT() const { return static_cast<std::int32_t>(scaledLengths.size()); }
};

}  // namespace talvo
