#!/usr/bin/env bash
# Speed of talvo on a busy machine. Runs talvo on the synthetic hits file of the given size at
# all cores, at half of them and at twice as many threads as cores on the machine as it is; at
# all cores and at half of them beside HOGS busy processes (default nproc/4) that the script
# starts and stops, then at all cores with OMP_WAIT_POLICY=PASSIVE; held by taskset to the first
# half of the CPUs (rounded down), once with the others idle and once with a busy process held to
# each of them; then (as root, where a cgroup can be made) under a CPU quota of QUOTA CPUs
# (default 4, at most half the cores) in a cgroup of its own, removed at the end: at the default
# thread count and at QUOTA threads. With REPEAT=N it runs the whole round N times, one row after
# the other in each, and gives the median of each row. Prints the times, their ratios, and
# whether the tables of the runs with the same blocks are the same.
#
# Usage: bench/busy.sh [small|medium|large|lab]   (default: small; BUILD=dir picks the build
#        folder, TALVO=program a talvo to time instead of the build's, HITS=file an existing
#        hits file instead of the generated one)
set -euo pipefail

size=${1:-small}
case "$size" in small | medium | large | lab) ;; *) echo "Usage: $0 [small|medium|large|lab]" >&2; exit 1 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON >/dev/null
fi
work=$build/bench
mkdir -p "$work"
hits=${HITS:-$work/$size.hits}
if [ -z "${TALVO:-}" ]; then
  cmake --build "$build" --target talvo >/dev/null
fi
talvo=${TALVO:-$build/talvo}
if [ ! -f "$hits" ]; then
  cmake --build "$build" --target generate_hits >/dev/null
  echo "Generating $hits ..."
  "$work/generate_hits" "$size" "$hits.partial"
  mv "$hits.partial" "$hits"
fi

cores=$(nproc)
half=$(((cores + 1) / 2))
double=$((2 * cores))
hogs=${HOGS:-$((cores / 4))}
pinned=$((cores / 2))
repeat=${REPEAT:-1}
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
# Starts N busy processes, each held to the CPUs of the list given (all when none).
startBusy() {
  local n=$1 cpus=${2:-} i
  for ((i = 0; i < n; ++i)); do
    if [ -n "$cpus" ]; then
      taskset -c "$cpus" sh -c 'while :; do :; done' &
    else
      sh -c 'while :; do :; done' &
    fi
    busy+=($!)
  done
}
cleanUp() {
  stopBusy
  if [ -n "$group" ]; then rmdir "$group" 2>/dev/null || true; fi
  group=""
}
trap cleanUp EXIT

declare -A times
rows=()
# Runs talvo with the given environment into $out.NAME (in the cgroup $group when one is set,
# held to the CPUs $held when set) and adds the wall seconds to the row NAME.
timed() {
  local name=$1
  shift
  local start end
  local -a held=()
  if [ -n "${heldTo:-}" ]; then held=(taskset -c "$heldTo"); fi
  start=$(date +%s.%N)
  if [ -n "$group" ]; then
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" \
      env "$@" "${held[@]}" "$talvo" "$hits" "$out.$name" >/dev/null
  else
    env "$@" "${held[@]}" "$talvo" "$hits" "$out.$name" >/dev/null
  fi
  end=$(date +%s.%N)
  if [ -z "${times[$name]:-}" ]; then rows+=("$name"); fi
  times[$name]="${times[$name]:-} $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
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

echo "== $talvo $hits on $cores cores; busy: $hogs processes; $repeat round(s)"
quotaRows=yes
for ((round = 0; round < repeat; ++round)); do
  timed quiet OMP_NUM_THREADS="$cores"
  timed half OMP_NUM_THREADS="$half"
  timed double OMP_NUM_THREADS="$double"
  startBusy "$hogs"
  timed busy OMP_NUM_THREADS="$cores"
  timed busyhalf OMP_NUM_THREADS="$half"
  timed passive OMP_NUM_THREADS="$cores" OMP_WAIT_POLICY=PASSIVE
  stopBusy
  if [ "$pinned" -ge 1 ] && [ "$pinned" -lt "$cores" ]; then
    heldTo=0-$((pinned - 1))
    timed pinned OMP_NUM_THREADS="$pinned"
    startBusy $((cores - pinned)) "$pinned-$((cores - 1))"
    timed pinnedbusy OMP_NUM_THREADS="$pinned"
    stopBusy
    heldTo=""
  fi
  if [ "$quotaRows" = yes ]; then makeQuotaGroup; fi
  if [ -n "$group" ]; then
    timed quota -u OMP_NUM_THREADS
    timed quotaown OMP_NUM_THREADS="$quota"
    cleanUp
  else
    quotaRows=no
  fi
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A label=(
  [quiet]="quiet, $cores threads" [half]="quiet, $half threads" [double]="quiet, $double threads"
  [busy]="$hogs busy, $cores threads" [busyhalf]="$hogs busy, $half threads"
  [passive]="$hogs busy, $cores threads, PASSIVE"
  [pinned]="held to $pinned CPUs, others idle" [pinnedbusy]="held to $pinned CPUs, others busy"
  [quota]="quota $quota CPUs, default threads" [quotaown]="quota $quota CPUs, $quota threads")
declare -A m
for row in "${rows[@]}"; do
  m[$row]=$(median "${times[$row]}")
  printf '%-38s %7s s   (%s)\n' "${label[$row]}:" "${m[$row]}" "${times[$row]# }"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
echo "busy / quiet:                     $(ratio "${m[busy]}" "${m[quiet]}")"
echo "busy / PASSIVE:                   $(ratio "${m[busy]}" "${m[passive]}")"
echo "busy, $cores threads / $half threads:   $(ratio "${m[busy]}" "${m[busyhalf]}")"
echo "quiet, $cores threads / $half threads:  $(ratio "${m[quiet]}" "${m[half]}")"
echo "$double threads / $cores:               $(ratio "${m[double]}" "${m[quiet]}")"
if [ -n "${m[pinned]:-}" ]; then
  echo "held, others busy / others idle: $(ratio "${m[pinnedbusy]}" "${m[pinned]}")"
fi
if [ -n "${m[quota]:-}" ]; then
  echo "quota, default / $quota threads:     $(ratio "${m[quota]}" "${m[quotaown]}")"
fi
echo "tables, busy against quiet:       $(sameTables busy quiet)"
echo "tables, PASSIVE against quiet:    $(sameTables passive quiet)"
echo "tables, $half threads busy against quiet: $(sameTables busyhalf half)"
if [ -n "${m[pinned]:-}" ]; then
  echo "tables, held, busy against idle:  $(sameTables pinnedbusy pinned)"
fi
if [ -n "${m[quota]:-}" ]; then
  echo "tables, quota default against quiet: $(sameTables quota quiet)"
fi
rm -f "$out".*.talvo
