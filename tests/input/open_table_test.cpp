#include "input/open_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvo {
namespace {

/// A cell keyed by a number whose hash the test chooses, so that collisions are placed.
struct Cell {
  std::int32_t number = -1;
  std::uint64_t hash = 0;
};

using Table = OpenTable<Cell, 7>;

std::uint64_t hashOf(const Cell& cell) { return cell.hash; }

/// The cell of `number`, or the free cell where it belongs.
std::size_t find(const Table& table, std::int32_t number, std::uint64_t hash) {
  return table.probe(hash, [&](const Cell& cell) { return cell.number == number; });
}

/// Adds numbers 0, 1, ... with the given hashes, then checks that each is found and that a
/// number never added is not.
void addAndFindAll(Table& table, const std::vector<std::uint64_t>& hashes) {
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const auto number = static_cast<std::int32_t>(i);
    const std::size_t at = find(table, number, hashes[i]);
    ASSERT_LT(table[at].number, 0) << "number " << i << " found before it was added";
    table.fill(at, {number, hashes[i]}, hashOf);
  }
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const auto number = static_cast<std::int32_t>(i);
    EXPECT_EQ(table[find(table, number, hashes[i])].number, number) << "number " << i;
  }
  for (const std::uint64_t hash : hashes)
    EXPECT_LT(table[find(table, -7, hash)].number, 0) << "a number never added was found";
}

TEST(OpenTable, FindsEveryKeyThroughCollisionsWrapAroundAndGrowth) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> hashes;
  };
  std::vector<std::uint64_t> sameHome(40, 5), atTheEnd(40, 63), spread, growing;
  for (std::uint64_t i = 0; i < 40; ++i) spread.push_back(i * 0x9e3779b97f4a7c15ULL);
  // Enough keys to double the table several times; homes that differ only in higher bits meet
  // in the small table and part in the larger ones.
  for (std::uint64_t i = 0; i < 1000; ++i) growing.push_back((i % 8) << 6 | (i * 7) << 20);
  const std::vector<Case> cases = {
      {"one home cell", sameHome},
      {"the last cell's run wraps to cell 0", atTheEnd},
      {"spread", spread},
      {"grows many times", growing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Table table(64);
    addAndFindAll(table, c.hashes);
  }
}

TEST(OpenTable, DoublesWhenFilledPastItsLoad) {
  // Seven tenths of 64 cells is 44.8: the 44th fill leaves the size, the 45th doubles it.
  Table table(64);
  for (std::int32_t i = 0; i < 45; ++i) {
    const std::uint64_t hash = static_cast<std::uint64_t>(i);
    table.fill(find(table, i, hash), {i, hash}, hashOf);
    EXPECT_EQ(table.heapBytes(), (i < 44 ? 64u : 128u) * sizeof(Cell)) << "after fill " << i + 1;
  }
}

TEST(OpenTable, ResetEmptiesAndZeroFreesTheCells) {
  Table table(64);
  addAndFindAll(table, std::vector<std::uint64_t>(100, 9));
  table.reset(0);
  EXPECT_EQ(table.heapBytes(), 0u);
  table.reset(64);
  EXPECT_EQ(table.heapBytes(), 64 * sizeof(Cell));
  EXPECT_LT(table[find(table, 3, 9)].number, 0);
  // The count of filled cells starts again: 44 fills do not double the table.
  for (std::int32_t i = 0; i < 44; ++i) table.fill(find(table, i, 9), {i, 9}, hashOf);
  EXPECT_EQ(table.heapBytes(), 64 * sizeof(Cell));
}

TEST(OpenTable, ClearFreesEveryCellAndKeepsTheSize) {
  Table table(64);
  addAndFindAll(table, std::vector<std::uint64_t>(40, 63));
  table.clear();
  EXPECT_EQ(table.heapBytes(), 64 * sizeof(Cell));
  for (std::int32_t i = 0; i < 40; ++i)
    EXPECT_LT(table[find(table, i, 63)].number, 0) << "number " << i << " kept by clear";
  // The count of filled cells starts again, and the keys go in anew.
  for (std::int32_t i = 0; i < 44; ++i) table.fill(find(table, i, 5), {i, 5}, hashOf);
  EXPECT_EQ(table.heapBytes(), 64 * sizeof(Cell));
  EXPECT_EQ(table[find(table, 43, 5)].number, 43);
}

}  // namespace
}  // namespace talvo
