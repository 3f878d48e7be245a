#include "input/member_numbers.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(MemberNumbers, DropsIdsWithoutNumberAndKeepsOrderAndRepeats) {
  TranscriptIndex index;
  index.findOrAdd("A");
  index.findOrAdd("B");
  index.findOrAdd("C");
  const MemberNumbers expected{{2, 0}, {}, {}, {1, 1}};
  EXPECT_EQ(memberNumbers(IdenticalTranscriptGroups{{"C", "nohit", "A"}, {}, {"nohit"}, {"B", "B"}},
                          index),
            expected);
  // Genes in the map's order, which is the byte-wise order of their ids.
  const GeneIsoformMap genes{
      {"g4", {"B", "B"}}, {"g1", {"C", "nohit", "A"}}, {"g2", {}}, {"g3", {"nohit"}}};
  EXPECT_EQ(memberNumbers(genes, index), expected);
}

}  // namespace
}  // namespace talvo
