#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvo {

/// Sparse boolean matrix in compressed row storage. Only the pattern is stored: an entry (r, c)
/// is true when c is listed in row r. Rows are appended in order, so no entry ever moves.
/// `rows` and `cols` are the dimensions; while M grows they may exceed the rows filled so far
/// and the largest column used, and the spare rows and columns hold no entries.
struct CsrMatrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  /// Entries of row r are colIndex[rowStart[r] .. rowStart[r + 1]), for r < filledRows().
  std::vector<std::uint64_t> rowStart{0};
  /// Column numbers, strictly ascending within each row.
  std::vector<std::int32_t> colIndex;

  std::int64_t filledRows() const { return static_cast<std::int64_t>(rowStart.size()) - 1; }
  std::uint64_t entries() const { return rowStart.back(); }

  /// The columns of row r in ascending order; empty for a spare row.
  std::span<const std::int32_t> row(std::int64_t r) const {
    if (r >= filledRows()) return {};
    return {colIndex.data() + rowStart[r], colIndex.data() + rowStart[r + 1]};
  }

  /// Appends the next row; `columns` must be strictly ascending.
  void appendRow(std::span<const std::int32_t> columns);
};

/// Bytes of heap memory held by `m`'s arrays (their capacity).
std::size_t heapBytes(const CsrMatrix& m);

/// The transpose of `m`: m.cols rows by m.rows columns, each row's columns ascending.
/// Linear in the stored entries plus the dimensions.
CsrMatrix transpose(const CsrMatrix& m);

}  // namespace talvo
