#!/usr/bin/env bash
# Builds the thread team's tests under ThreadSanitizer in build-tsan (tests/tsan) and runs them,
# all but those that start OpenMP regions. Any report fails the run.
#
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
cmake -S tests/tsan -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  "$build/thread_team_tsan_test" --gtest_filter='-RunTeam.*'
