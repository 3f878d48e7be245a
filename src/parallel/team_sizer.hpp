#pragma once

#include <optional>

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
  /// Where the sizer learns the CPUs the process may use, and of those the free ones (nothing
  /// while they are not known yet).
  using Budget = int (*)();
  using FreeBudget = std::optional<int> (*)();

  /// Teams after which the time of a size no longer counts, at first and at most.
  static constexpr int kFreshTeams = 16;
  static constexpr int kMostFreshTeams = 128;

  explicit TeamSizer(int blocks, Budget all = processCpuBudget, FreeBudget free = freeCpuBudget)
      : blocks_(blocks), all_(all), free_(free) {}

  /// The CPUs to give the next team, at most `most` threads (the OpenMP default).
  int nextCpus(int most);

  /// The units of work of the team nextCpus gave its CPUs to: `whole`, or `shortest` where it is to
  /// time its size, which has no time that still counts (the first team, and each try of the other
  /// size), for such a team may be the slower one. Before the free CPUs are known, twice as many
  /// for each team that ran so far, up to `whole`: a team on all CPUs may be slow beside busy
  /// processes, and one that a short input runs through quickly would start too many teams.
  int teamUnits(int whole, int shortest) const;

  /// Where the team nextCpus gave its CPUs to times its size, the time per unit of work of the
  /// other size while that still counts; nothing otherwise. A team that has taken as long as the
  /// other size takes for all its units is the slower one, and may stop there.
  std::optional<double> otherSecondsPerUnit() const;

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
  const FreeBudget free_;
  int allThreads_ = 0;    // the size of a team on all CPUs at the last nextCpus
  int teams_ = 0;         // teams started so far
  bool timing_ = false;   // whether the last team times its size
  bool known_ = false;    // whether the free CPUs were known for the last team
  int unknownTeams_ = 0;  // teams before the last that ran before they were known
  Timed last_;            // the size of the last team, and when it started
  Timed timed_[2];        // the times of the two sizes timed last
};

}  // namespace talvo
