#!/usr/bin/env bash
# Speed of talvo on a busy machine. Runs talvo on the synthetic hits file of the given size at
# all cores, at half of them and at twice as many threads as cores on the machine as it is, then
# at all cores beside nproc/4 busy processes that the script starts and stops, then the same with
# OMP_WAIT_POLICY=PASSIVE, then (as root, where a cgroup can be made) under a CPU quota of
# QUOTA CPUs (default 4, at most half the cores) in a cgroup of its own, removed at the end: at
# the default thread count and at QUOTA threads. Prints the times, their ratios, and whether
# the tables of the runs at all cores equal the quiet run's.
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
double=$((2 * cores))
hogs=$((cores / 4))
quota=${QUOTA:-4}
if [ "$quota" -gt $((cores / 2)) ]; then quota=$((cores / 2)); fi
if [ "$quota" -lt 1 ]; then quota=1; fi
out=$work/busy-$size
busy=()
group=""
stopBusy() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; wait "${busy[@]}" 2>/dev/null || true; fi
  busy=()
}
cleanUp() {
  stopBusy
  if [ -n "$group" ]; then rmdir "$group" 2>/dev/null || true; fi
  group=""
}
trap cleanUp EXIT

# Runs talvo with the given environment into $out.NAME, in the cgroup $group when one is set;
# prints the wall seconds.
timed() {
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  if [ -n "$group" ]; then
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
      env "$@" "$build/talvo" "$hits" "$out.$name" >/dev/null
  else
    env "$@" "$build/talvo" "$hits" "$out.$name" >/dev/null
  fi
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

# Makes a cgroup of this script's own with a quota of $quota CPUs, v2 or v1, and sets $group
# to its folder; says why and leaves $group empty where none can be made.
makeQuotaGroup() {
  local v2 v1
  if [ "$(id -u)" -ne 0 ]; then echo "no CPU quota rows: not root"; return; fi
  # mountinfo: the mount point is field 5, the type and the options follow the field "-".
  v2=$(awk '{ for (i = 7; $i != "-"; ++i); if ($(i + 1) == "cgroup2") { print $5; exit } }' /proc/self/mountinfo)
  v1=$(awk '{ for (i = 7; $i != "-"; ++i); if ($(i + 1) == "cgroup" && ("," $(i + 3) ",") ~ /,cpu,/) { print $5; exit } }' /proc/self/mountinfo)
  if [ -n "$v2" ] && grep -qw cpu "$v2/cgroup.controllers" 2>/dev/null; then
    grep -qw cpu "$v2/cgroup.subtree_control" || echo +cpu >"$v2/cgroup.subtree_control" 2>/dev/null || true
    if mkdir "$v2/talvo-busy.$$" 2>/dev/null; then
      group=$v2/talvo-busy.$$
      echo "$((quota * 100000)) 100000" >"$group/cpu.max" 2>/dev/null && return
    fi
  elif [ -n "$v1" ] && mkdir "$v1/talvo-busy.$$" 2>/dev/null; then
    group=$v1/talvo-busy.$$
    echo 100000 >"$group/cpu.cfs_period_us" 2>/dev/null &&
      echo $((quota * 100000)) >"$group/cpu.cfs_quota_us" 2>/dev/null && return
  fi
  echo "no CPU quota rows: no cgroup with a CPU quota could be made here"
  cleanUp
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
doubled=$(timed double OMP_NUM_THREADS="$double")
echo "quiet, $double threads:          $doubled s"

for ((i = 0; i < hogs; ++i)); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
loaded=$(timed busy OMP_NUM_THREADS="$cores")
echo "busy, $cores threads:           $loaded s"
passive=$(timed passive OMP_NUM_THREADS="$cores" OMP_WAIT_POLICY=PASSIVE)
echo "busy, $cores threads, PASSIVE:  $passive s"
stopBusy

makeQuotaGroup
if [ -n "$group" ]; then
  quotaDefault=$(timed quota -u OMP_NUM_THREADS)
  echo "quota $quota CPUs, default threads: $quotaDefault s"
  quotaOwn=$(timed quotaown OMP_NUM_THREADS="$quota")
  echo "quota $quota CPUs, $quota threads:       $quotaOwn s"
  cleanUp
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
echo "busy / quiet:    $(ratio "$loaded" "$quiet")"
echo "busy / PASSIVE:  $(ratio "$loaded" "$passive")"
echo "half / all:      $(ratio "$halfQuiet" "$quiet")"
echo "$double threads / $cores: $(ratio "$doubled" "$quiet")"
if [ -n "${quotaDefault:-}" ]; then
  echo "quota, default / $quota threads: $(ratio "$quotaDefault" "$quotaOwn")"
fi
echo "tables, busy against quiet:    $(sameTables busy quiet)"
echo "tables, PASSIVE against quiet: $(sameTables passive quiet)"
if [ -n "${quotaDefault:-}" ]; then
  echo "tables, quota default against quiet: $(sameTables quota quiet)"
fi
rm -f "$out".*.talvo
