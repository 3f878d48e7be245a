#pragma once

#include <sched.h>

namespace talvo {

/// A CPU set of the first CPU in the calling thread's affinity mask: what a test holds threads to
/// so that they share one CPU. Empty where the mask cannot be read.
inline cpu_set_t firstCpuOfTheMask() {
  cpu_set_t all;
  cpu_set_t one;
  CPU_ZERO(&one);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return one;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

}  // namespace talvo
