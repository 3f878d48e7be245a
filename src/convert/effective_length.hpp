#pragma once

#include <cstdint>

namespace talvo::convert {

/// The fragment lengths of a library: normally distributed with this mean and standard
/// deviation, in bases; a deviation of 0 makes every fragment `mean` bases long.
struct FragmentLengths {
  double mean = 0;
  double sd = 0;
};

/// The largest standard deviation effectiveLength accepts: its cost grows with the deviation.
inline constexpr double kMaxFragmentSd = 1000;

/// The number of places a fragment can start on a transcript of `length` bases, averaged over
/// the fragment lengths that fit on it: length + 1 - E[l | l <= length] for whole-base lengths l
/// from 1 on, weighted by the normal density. A transcript shorter than most fragments so gets
/// the room of the few short ones that fit, not nothing. With sd 0 it is length - mean + 1.
/// Rounded to the nearest whole number, and at least 1.
std::int64_t effectiveLength(std::int64_t length, const FragmentLengths& fragments);

}  // namespace talvo::convert
