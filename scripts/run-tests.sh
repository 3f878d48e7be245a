#!/usr/bin/env bash
# Runs ctest on a build folder and then prints the slowest tests and the time of the whole suite,
# so that every run of the suite (make test, make sanitize, CI) shows where its time goes.
#
#   scripts/run-tests.sh BUILD_FOLDER [CTEST_OPTION...]
#
# The options go to ctest after --output-on-failure (for example -j 4, or -L '^(unit|cli)$').
# SLOWEST (default 15) is the number of tests listed. The exit status is ctest's.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "Usage: scripts/run-tests.sh BUILD_FOLDER [CTEST_OPTION...]" >&2
  exit 2
fi
build=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/talvo-ctest-XXXXXX")
trap 'rm -f "$log"' EXIT

start=$(date +%s.%N)
ctest --test-dir "$build" --output-on-failure "$@" | tee "$log"
status=${PIPESTATUS[0]}
end=$(date +%s.%N)

# ctest's result lines: "12/310 Test #57: Name .......   Passed    1.23 sec".
awk -v slowest="${SLOWEST:-15}" -v wall="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" '
  / Test +#[0-9]+: / && / sec$/ {
    name = $0; sub(/^.* Test +#[0-9]+: /, "", name); sub(/ .*$/, "", name)
    seconds = $(NF - 1) + 0
    result = $0; sub(/^.*\.\.\.+ */, "", result); sub(/ +[0-9.]+ sec$/, "", result)
    n++; names[n] = name; times[n] = seconds; results[n] = result; sum += seconds
  }
  END {
    printf "\nSlowest tests of %d:\n", n
    for (k = 1; k <= slowest && k <= n; k++) {
      best = 0
      for (i = 1; i <= n; i++) if (!(i in shown) && (best == 0 || times[i] > times[best])) best = i
      if (best == 0) break
      shown[best] = 1
      printf "  %8.2f s  %-10s %s\n", times[best], results[best], names[best]
    }
    printf "Suite: %d tests in %.1f s (wall), %.1f s of test time in all\n", n, wall, sum
  }' "$log"
exit "$status"
