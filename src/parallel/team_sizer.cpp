#include "parallel/team_sizer.hpp"

#include <algorithm>

#include "parallel/thread_team.hpp"

namespace talvo {

bool TeamSizer::fresh(const Timed& timed) const {
  return timed.team >= 0 && teams_ - timed.team <= timed.freshFor;
}

const TeamSizer::Timed* TeamSizer::freshTime(int threads) const {
  for (const Timed& timed : timed_) {
    if (timed.threads == threads && fresh(timed)) return &timed;
  }
  return nullptr;
}

int TeamSizer::nextCpus(int most) {
  const int all = all_();
  const int free = std::min(free_(), all);
  const int allThreads = teamThreads(blocks_, std::min(all, most));
  const int freeThreads = teamThreads(blocks_, std::min(free, most));
  int cpus = all;
  if (freeThreads != allThreads) {
    // The free CPUs first, where no thread takes turns with another process, then all; then the
    // faster, until the other's time is stale.
    const Timed* const onAll = freshTime(allThreads);
    const Timed* const onFree = freshTime(freeThreads);
    if (!onFree || (onAll && onFree->seconds < onAll->seconds)) cpus = free;
  }
  last_ = {cpus == all ? allThreads : freeThreads, teams_, 0, kFreshTeams};
  ++teams_;
  return cpus;
}

void TeamSizer::took(double secondsPerUnit) {
  // The time of this size takes its own slot, or else the older one.
  Timed* slot = &timed_[0];
  bool timedBefore = false;
  for (Timed& timed : timed_) {
    if (timed.threads == last_.threads) {
      slot = &timed;
      timedBefore = true;
      break;
    }
    if (timed.team < slot->team) slot = &timed;
  }
  // A size timed again that is slower again counts for twice as long.
  const Timed* const other = &timed_[0] == slot ? &timed_[1] : &timed_[0];
  const bool slowerAgain = timedBefore && fresh(*other) && secondsPerUnit > other->seconds &&
                           slot->seconds > other->seconds;
  const int freshFor = slowerAgain ? std::min(2 * slot->freshFor, kMostFreshTeams) : kFreshTeams;
  *slot = last_;
  slot->seconds = secondsPerUnit;
  slot->freshFor = freshFor;
}

}  // namespace talvo
