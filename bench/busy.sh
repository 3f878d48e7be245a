#!/usr/bin/env bash
# Speed of talvo on a busy machine. Runs talvo on the synthetic hits file of the given size at
# all cores and at half of them on the machine as it is, then at all cores beside nproc/4 busy
# processes that the script starts and stops, then the same with OMP_WAIT_POLICY=PASSIVE. Prints
# the four times, their ratios, and whether the busy runs' tables equal the quiet run's.
#
# Usage: bench/busy.sh [small|medium|large]   (default: small; BUILD=dir picks the build folder,
#        HITS=file an existing hits file instead of the generated one)
set -euo pipefail

size=${1:-small}
case "$size" in small | medium | large) ;; *) echo "Usage: $0 [small|medium|large]" >&2; exit 1 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target talvo generate_hits >/dev/null

work=$build/bench
mkdir -p "$work"
hits=${HITS:-$work/$size.hits}
if [ ! -f "$hits" ]; then
  echo "Generating $hits ..."
  "$work/generate_hits" "$size" "$hits.partial"
  mv "$hits.partial" "$hits"
fi

cores=$(nproc)
half=$(((cores + 1) / 2))
hogs=$((cores / 4))
out=$work/busy-$size
busy=()
stopBusy() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; wait "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
trap stopBusy EXIT

# Runs talvo with the given environment into $out.NAME; prints the wall seconds.
timed() {
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  env "$@" "$build/talvo" "$hits" "$out.$name" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

sameTables() {
  local a=$1 b=$2 suffix
  for suffix in talvo amalgamated.talvo gene.talvo; do
    cmp -s "$out.$a.$suffix" "$out.$b.$suffix" || { echo "differ"; return; }
  done
  echo "identical"
}

echo "== talvo $hits on $cores cores; busy: $hogs processes"
quiet=$(timed quiet OMP_NUM_THREADS="$cores")
echo "quiet, $cores threads:          $quiet s"
halfQuiet=$(timed half OMP_NUM_THREADS="$half")
echo "quiet, $half threads:           $halfQuiet s"

for ((i = 0; i < hogs; ++i)); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
loaded=$(timed busy OMP_NUM_THREADS="$cores")
echo "busy, $cores threads:           $loaded s"
passive=$(timed passive OMP_NUM_THREADS="$cores" OMP_WAIT_POLICY=PASSIVE)
echo "busy, $cores threads, PASSIVE:  $passive s"
stopBusy

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
echo "busy / quiet:    $(ratio "$loaded" "$quiet")"
echo "busy / PASSIVE:  $(ratio "$loaded" "$passive")"
echo "half / all:      $(ratio "$halfQuiet" "$quiet")"
echo "tables, busy against quiet:    $(sameTables busy quiet)"
echo "tables, PASSIVE against quiet: $(sameTables passive quiet)"
rm -f "$out".*.talvo
