#include "parallel/team_sizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace talvo {
namespace {

int fakeAll = 15;
std::optional<int> fakeFree = 15;
int allCpus() { return fakeAll; }
std::optional<int> freeCpus() { return fakeFree; }

// Runs `teams` teams of the sizer, each taking the time `seconds` gives its CPUs; returns the CPUs
// given to each.
template <class Seconds>
std::vector<int> runTeams(TeamSizer& sizer, int teams, Seconds seconds) {
  std::vector<int> given;
  for (int team = 0; team < teams; ++team) {
    given.push_back(sizer.nextCpus(64));
    sizer.took(seconds(given.back()));
  }
  return given;
}

// The teams of `given` that ran on `cpus`.
std::vector<int> teamsOn(const std::vector<int>& given, int cpus) {
  std::vector<int> teams;
  for (std::size_t team = 0; team < given.size(); ++team) {
    if (given[team] == cpus) teams.push_back(static_cast<int>(team));
  }
  return teams;
}

// With no CPU taken, or taken ones that leave the team its size, every team runs on all CPUs.
TEST(TeamSizer, AllCpusWhereTheFreeOnesGiveTheSameTeam) {
  fakeAll = 15;
  for (const int free : {15, 12, 8}) {
    fakeFree = free;
    TeamSizer sizer(8, allCpus, freeCpus);  // 8 blocks: 8 threads on any of these
    const std::vector<int> given = runTeams(sizer, 40, [](int cpus) { return cpus == 15 ? 2 : 1; });
    for (const int cpus : given) EXPECT_EQ(cpus, 15) << free << " free";
  }
}

// Beside busy processes the sizer times a team on the free CPUs, then one on all CPUs, runs the
// faster, and times the slower again once its time is kFreshTeams teams old.
TEST(TeamSizer, TheFasterSizeAndTheOtherTimedAgain) {
  fakeAll = 15;
  fakeFree = 11;  // 15 blocks: 15 threads or 8
  constexpr int kFresh = TeamSizer::kFreshTeams;
  for (const bool freeFaster : {true, false}) {
    SCOPED_TRACE(freeFaster ? "free CPUs faster" : "all CPUs faster");
    TeamSizer sizer(15, allCpus, freeCpus);
    const std::vector<int> given = runTeams(
        sizer, 2 * kFresh + 4, [&](int cpus) { return (cpus == 11) == freeFaster ? 1.0 : 2.0; });
    EXPECT_EQ(given[0], 11);
    EXPECT_EQ(given[1], 15);
    const int faster = freeFaster ? 11 : 15;
    int others = 0;
    for (std::size_t team = 2; team < given.size(); ++team) {
      if (given[team] != faster) ++others;
    }
    // One team of the slower size after kFresh teams or so, never more.
    EXPECT_GE(others, 1);
    EXPECT_LE(others, 3);
  }
}

// A size that is slower each time it is timed again is timed again after twice as many teams as
// the last time, up to kMostFreshTeams: at teams 1, 18, 51, 116 and 245 of 300, where a fixed
// kFreshTeams would try it 18 times.
TEST(TeamSizer, TheSlowerSizeTriedLessOftenEachTimeItLoses) {
  fakeAll = 15;
  fakeFree = 11;
  TeamSizer sizer(15, allCpus, freeCpus);
  const std::vector<int> given =
      runTeams(sizer, 300, [](int cpus) { return cpus == 11 ? 1.0 : 2.0; });
  const std::vector<int> tries = teamsOn(given, 15);
  EXPECT_EQ(tries, (std::vector<int>{1, 18, 51, 116, 245}));
  fakeFree = 15;
}

// A size that is slower by far is tried again after as many times as many teams as half its loss:
// ten times as slow, after 5 x kFreshTeams teams, then after kMostFreshTeams.
TEST(TeamSizer, ASizeSlowerByFarTriedAgainLater) {
  fakeAll = 15;
  fakeFree = 11;
  TeamSizer sizer(15, allCpus, freeCpus);
  const std::vector<int> given =
      runTeams(sizer, 300, [](int cpus) { return cpus == 11 ? 1.0 : 10.0; });
  const std::vector<int> tries = teamsOn(given, 15);
  constexpr int kFirst = 1 + 5 * TeamSizer::kFreshTeams + 1;
  EXPECT_EQ(tries, (std::vector<int>{1, kFirst, kFirst + TeamSizer::kMostFreshTeams + 1}));
  fakeFree = 15;
}

// A change of the free CPUs that changes the size of a team on them has that size timed; one that
// leaves it (11 or 10 free CPUs: 8 threads for 15 blocks) does not.
TEST(TeamSizer, TimedAgainWhenTheFreeCpusGiveAnotherTeam) {
  fakeAll = 15;
  fakeFree = 11;
  TeamSizer sizer(15, allCpus, freeCpus);
  const auto seconds = [](int cpus) { return cpus == 15 ? 1.0 : 2.0; };
  EXPECT_EQ(runTeams(sizer, 4, seconds), (std::vector<int>{11, 15, 15, 15}));
  fakeFree = 10;
  EXPECT_EQ(runTeams(sizer, 2, seconds), (std::vector<int>{15, 15}));
  fakeFree = 7;  // 5 threads
  EXPECT_EQ(runTeams(sizer, 3, seconds), (std::vector<int>{7, 15, 15}));
  fakeFree = 15;
}

// A new size on the free CPUs is timed against the time of a team on all CPUs while that counts,
// which a run of teams on the free CPUs does not push out: the CPUs others take may change often.
TEST(TeamSizer, TheTimeOnAllCpusOutlivesChangesOfTheFreeOnes) {
  fakeAll = 15;
  fakeFree = 11;  // 8 threads
  TeamSizer sizer(15, allCpus, freeCpus);
  const auto seconds = [](int cpus) { return cpus == 15 ? 2.0 : 1.0; };
  EXPECT_EQ(runTeams(sizer, 4, seconds), (std::vector<int>{11, 15, 11, 11}));
  fakeFree = 7;  // 5 threads
  EXPECT_EQ(runTeams(sizer, 3, seconds), (std::vector<int>{7, 7, 7}));
  fakeFree = 9;  // 8 threads again, its time pushed out by that of 5
  EXPECT_EQ(runTeams(sizer, 3, seconds), (std::vector<int>{9, 9, 9}));
  fakeFree = 15;
}

// Short teams are those that time a size: the first on the free CPUs, the first on all, and each
// try of the slower size again. Before the free CPUs are known, teams on all CPUs are short too,
// twice as long each time, so that a short input starts few teams.
TEST(TeamSizer, ShortTeamsTimeASizeOrRunBeforeTheFreeCpusAreKnown) {
  fakeAll = 15;
  fakeFree = std::nullopt;
  TeamSizer sizer(15, allCpus, freeCpus);
  std::vector<int> units;
  for (int team = 0; team < 24; ++team) {
    if (team == 3) fakeFree = 11;  // 8 threads
    const int cpus = sizer.nextCpus(64);
    units.push_back(sizer.teamUnits(256, 32));
    sizer.took(cpus == 11 ? 1.0 : 2.0);
  }
  // Teams 0 to 2 on all CPUs, the free ones unknown; 3 on the free ones, which win against the
  // time of all from team 2; all tried again once that time is kFreshTeams teams old.
  std::vector<int> expected(24, 256);
  expected[0] = 32;
  expected[1] = 64;
  expected[2] = 128;
  expected[3] = 32;
  expected[2 + TeamSizer::kFreshTeams + 1] = 32;
  EXPECT_EQ(units, expected);

  // Never known: the teams grow to whole ones.
  fakeFree = std::nullopt;
  TeamSizer unknown(15, allCpus, freeCpus);
  units.clear();
  for (int team = 0; team < 6; ++team) {
    unknown.nextCpus(64);
    units.push_back(unknown.teamUnits(256, 32));
    unknown.took(1.0);
  }
  EXPECT_EQ(units, (std::vector<int>{32, 64, 128, 256, 256, 256}));
  fakeFree = 15;
}

// A team that times its size learns the time of the other size while that counts, so that it can
// stop once it is the slower; other teams, and any where the two sizes are the same, learn
// nothing.
TEST(TeamSizer, ATeamThatTimesItsSizeKnowsTheOthersTime) {
  fakeAll = 15;
  fakeFree = 11;  // 8 threads
  TeamSizer sizer(15, allCpus, freeCpus);
  const auto seconds = [](int cpus) { return cpus == 11 ? 1.0 : 2.0; };
  std::vector<std::optional<double>> others;
  for (int team = 0; team < TeamSizer::kFreshTeams + 4; ++team) {
    const int cpus = sizer.nextCpus(64);
    others.push_back(sizer.otherSecondsPerUnit());
    sizer.took(seconds(cpus));
  }
  // Team 0 times the free CPUs with nothing to go by, team 1 all of them against the free ones'
  // 1 s; all are tried again, against the free ones' latest time, once their time is stale.
  std::vector<std::optional<double>> expected(others.size());
  expected[1] = 1.0;
  expected[1 + TeamSizer::kFreshTeams + 1] = 1.0;
  EXPECT_EQ(others, expected);

  // Before the free CPUs are known every team times all of them, against nothing else; once
  // they are known to leave the team its size, there is nothing to time.
  for (const std::optional<int> free : {std::optional<int>(), std::optional<int>(15)}) {
    fakeFree = free;
    TeamSizer same(15, allCpus, freeCpus);
    for (int team = 0; team < 4; ++team) {
      same.nextCpus(64);
      EXPECT_EQ(same.otherSecondsPerUnit(), std::nullopt) << team;
      same.took(1.0);
    }
  }
  fakeFree = 15;
}

}  // namespace
}  // namespace talvo
