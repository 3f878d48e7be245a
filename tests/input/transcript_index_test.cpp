/*
 * Checks that an index numbers distinct ids from 0 in order of arrival, finds them again by their
 * whole text, and refuses a new id beyond its limit.
 */
#include "input/transcript_index.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace talvo {
namespace {

TEST(TranscriptIndex, NumbersInOrderOfFirstSight) {
  // Short ids and long ones (kept apart from the table) that differ only in their last bytes.
  const auto id = [](int i) {
    // Even numbers get the long id, odd ones the short: 1235 is "ENST1235".
    return (i % 2 ? "ENST" : "ENST00000123456.1|ENSG00000223972.5|DDX11L1-202|") +
           std::to_string(i);
  };
  TranscriptIndex index;
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(index.findOrAdd(id(i)), i);
  for (int i = 4999; i >= 0; --i) {
    EXPECT_EQ(index.find(id(i)), i);
    EXPECT_EQ(index.findOrAdd(id(i)), i);
  }
  EXPECT_EQ(index.size(), 5000);
  EXPECT_EQ(index.id(1234), id(1234));
  EXPECT_EQ(index.id(1235), "ENST1235");
  EXPECT_EQ(index.find(id(5000)), -1);
  // The prefix shared by the long ids was never added itself, so it must not match.
  EXPECT_EQ(index.find("ENST00000123456.1|ENSG00000223972.5|DDX11L1-202|"), -1);
  EXPECT_EQ(index.find(""), -1);
}

TEST(TranscriptIndex, RefusesMoreThanItsLimit) {
  TranscriptIndex index(2);
  index.findOrAdd("T1");
  index.findOrAdd("T2");
  // A known id is still answered at the limit; a refused one leaves the size unchanged.
  EXPECT_EQ(index.findOrAdd("T1"), 0);
  EXPECT_EQ(testing::inputErrorMessage([&] { index.findOrAdd("T3"); }),
            "Error: the hits file names more than 2 distinct transcripts.\n");
  EXPECT_EQ(index.size(), 2);
}

}  // namespace
}  // namespace talvo
