/*
 * Appends rows to a sparse pattern matrix, measures its arrays and transposes it in two passes
 * over the entries.
 */
#include "input/sparse_matrix.hpp"

namespace talvo {

void CsrMatrix::appendRow(std::span<const std::int32_t> columns) {
  colIndex.insert(colIndex.end(), columns.begin(), columns.end());
  rowStart.push_back(colIndex.size());
}

std::size_t heapBytes(const CsrMatrix& m) {
  return m.rowStart.capacity() * sizeof(std::uint64_t) +
         m.colIndex.capacity() * sizeof(std::int32_t);
}

CsrMatrix transpose(const CsrMatrix& m) {
  // Counting sort by column: visiting m's rows in ascending order leaves every row of the
  // transpose ascending.
  CsrMatrix t;
  t.rows = m.cols;
  t.cols = m.rows;
  t.rowStart.assign(static_cast<std::size_t>(m.cols) + 1, 0);
  // Counts go one place to the right so that the running sum yields starts: entries in columns 0,
  // 2, 2 of three give 0 1 0 2, then 0 1 1 3.
  for (std::int32_t c : m.colIndex) ++t.rowStart[static_cast<std::size_t>(c) + 1];
  for (std::size_t r = 1; r < t.rowStart.size(); ++r) t.rowStart[r] += t.rowStart[r - 1];
  t.colIndex.resize(m.colIndex.size());
  // The next free place in each row of t; a copy, since rowStart must keep the starts.
  std::vector<std::uint64_t> next(t.rowStart.begin(), t.rowStart.end() - 1);
  for (std::int64_t r = 0; r < m.filledRows(); ++r) {
    for (std::int32_t c : m.row(r)) t.colIndex[next[c]++] = static_cast<std::int32_t>(r);
  }
  return t;
}

}  // namespace talvo
