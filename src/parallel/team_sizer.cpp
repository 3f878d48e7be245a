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
  const std::optional<int> known = free_();
  const int free = std::min(known.value_or(all), all);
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
  allThreads_ = allThreads;
  last_ = {cpus == all ? allThreads : freeThreads, teams_, 0, kFreshTeams};
  if (teams_ > 0 && !known_) ++unknownTeams_;
  known_ = known.has_value();
  timing_ = !known_ || freshTime(last_.threads) == nullptr;
  ++teams_;
  return cpus;
}

int TeamSizer::teamUnits(int whole, int shortest) const {
  if (!timing_) return whole;
  if (known_) return shortest;
  int units = shortest;
  for (int team = 0; team < unknownTeams_ && units < whole; ++team) units *= 2;
  return std::min(units, whole);
}

std::optional<double> TeamSizer::otherSecondsPerUnit() const {
  if (!timing_) return std::nullopt;
  for (const Timed& timed : timed_) {
    if (timed.threads != last_.threads && fresh(timed)) return timed.seconds;
  }
  return std::nullopt;
}

void TeamSizer::took(double secondsPerUnit) {
  // The time of this size takes its own slot, or else the older one, but never that of a team on
  // all CPUs: when the free CPUs change, the new size on them is timed against that one. Each
  // size has one slot at most, so one of the two is always free to take.
  const auto ofAll = [this](const Timed& timed) {
    return timed.threads == allThreads_ && timed.team >= 0;
  };
  Timed* slot = timed_[1].team < timed_[0].team ? &timed_[1] : &timed_[0];
  if (ofAll(*slot)) slot = slot == &timed_[0] ? &timed_[1] : &timed_[0];
  bool timedBefore = false;
  for (Timed& timed : timed_) {
    if (timed.threads == last_.threads) {
      slot = &timed;
      timedBefore = true;
    }
  }
  // A size timed again that is slower again counts for twice as long; one that is slower by far
  // (beside busy processes a team on all CPUs may take ten times as long) for half as many times
  // as long as it is slower.
  const Timed* const other = &timed_[0] == slot ? &timed_[1] : &timed_[0];
  const bool slower = fresh(*other) && secondsPerUnit > other->seconds;
  const bool slowerAgain = timedBefore && slower && slot->seconds > other->seconds;
  const double loss = slower ? secondsPerUnit / other->seconds / 2 : 1;
  const int lossTimes = static_cast<int>(std::clamp(loss, 1.0, double{kMostFreshTeams}));
  const int freshFor =
      std::min((slowerAgain ? 2 * slot->freshFor : kFreshTeams) * lossTimes, kMostFreshTeams);
  *slot = last_;
  slot->seconds = secondsPerUnit;
  slot->freshFor = freshFor;
}

}  // namespace talvo
