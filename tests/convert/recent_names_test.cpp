/*
 * Checks a memory of recent names whose insert returns true for a name it does not hold and false
 * for one it does. A helper hashes, prefetches and inserts with that same hash.
 */
#include "convert/recent_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using talvo::convert::RecentNames;

bool insert(RecentNames& names, const std::string& name) {
  const uint64_t hash = RecentNames::hashOf(name);
  names.prefetch(hash);
  return names.insert(name, hash);
}

TEST(RecentNames, RemembersAtLeastOneGenerationAndForgetsOlderNames) {
  constexpr int kGeneration = 4;
  RecentNames names(kGeneration);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "read" + std::to_string(i);
    EXPECT_TRUE(insert(names, name)) << name << " is new";
    EXPECT_FALSE(insert(names, name)) << name << " again";
    // At i = 2 this looks back to read1 and read0 only; the second bound keeps the index from
    // going below 0.
    for (int back = 1; back <= kGeneration && back <= i; ++back)
      EXPECT_FALSE(insert(names, "read" + std::to_string(i - back))) << i << " " << back;
  }
  // After 20 names in generations of 4, read0 … read11 are forgotten.
  EXPECT_TRUE(insert(names, "read3"));
}

TEST(RecentNames, ComparesWholeNames) {
  RecentNames names(8);
  EXPECT_TRUE(insert(names, "r1"));
  EXPECT_TRUE(insert(names, "r10x"));
  // Six names in all stay below the generation of 8, so none is forgotten here.
  for (const char* other : {"r", "r10", "r1 ", ""}) EXPECT_TRUE(insert(names, other)) << other;
  EXPECT_FALSE(insert(names, "r1"));
  EXPECT_FALSE(insert(names, "r10x"));
}

}  // namespace
