#pragma once

#include "platform/cpu_budget.hpp"

namespace talvo {

/// Chooses the CPUs of each of the successive teams of one run of `blocks` blocks: all that the
/// process may use, or only those that other processes leave free, where the two give teams of
/// other sizes (teamThreads). Which is faster depends on the work of a phase: a team on all CPUs
/// takes turns with the busy processes on some of them, and its waiting threads then sleep, so
/// every phase pays for their wake-ups; a team on the free CPUs pays with a round of blocks more
/// for some thread. So the sizer times a team of each size and runs the faster one, and times
/// the other again after kFreshTeams teams, twice as many each time it is slower again (up to
/// kMostFreshTeams), or at once when the CPUs that others take change the size of a team on the
/// free ones.
class TeamSizer {
 public:
  /// Where the sizer learns the CPUs the process may use, and of those the free ones.
  using Budget = int (*)();

  /// Teams after which the time of a size no longer counts, at first and at most.
  static constexpr int kFreshTeams = 16;
  static constexpr int kMostFreshTeams = 128;

  explicit TeamSizer(int blocks, Budget all = processCpuBudget, Budget free = freeCpuBudget)
      : blocks_(blocks), all_(all), free_(free) {}

  /// The CPUs to give the next team, at most `most` threads (the OpenMP default).
  int nextCpus(int most);

  /// Says how long the team started after the last nextCpus took for each unit of its work.
  void took(double secondsPerUnit);

 private:
  // The last time of a team of some size, the team it was taken at, and for how many teams it
  // counts.
  struct Timed {
    int threads = 0;
    int team = -1;
    double seconds = 0;
    int freshFor = kFreshTeams;
  };

  // Whether a time still counts; the fresh time of a size, or nothing.
  bool fresh(const Timed& timed) const;
  const Timed* freshTime(int threads) const;

  const int blocks_;
  const Budget all_;
  const Budget free_;
  int teams_ = 0;   // teams started so far
  Timed last_;      // the size of the last team, and when it started
  Timed timed_[2];  // the times of the two sizes timed last
};

}  // namespace talvo
