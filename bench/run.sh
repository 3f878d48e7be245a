#!/usr/bin/env bash
# Builds what is missing, generates a synthetic hits file of the given size under build/bench/
# if it is not there yet, times the input phase with input_bench, then runs talvo on the file
# and prints the seconds of each phase, the peak memory at the end of sampling, the largest
# size during the summaries and the peak of the whole run. The wide shapes (wide: 300k
# transcripts, 1M reads, 100k genes; million: 1M transcripts; silent: 10 reads and 250k genes
# that no read names) exercise the summaries. With "gz" it also times the input
# phase on the file compressed by gzip, one member (.gz), and in members of 64 KiB as BGZF
# files have (.bgzf.gz, when bgzip is installed).
#
# Usage: bench/run.sh [small|medium|large|wide|million|silent|lab] [gz]   (default: small; BUILD=dir picks the build folder)
set -euo pipefail

size=${1:-small}
case "$size" in small | medium | large | wide | million | silent | lab) ;; *) echo "Usage: $0 [small|medium|large|wide|million|silent|lab] [gz]" >&2; exit 1 ;; esac
compressed=${2:-}
case "$compressed" in "" | gz) ;; *) echo "Usage: $0 [small|medium|large|wide|million|silent|lab] [gz]" >&2; exit 1 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target talvo generate_hits input_bench >/dev/null

work=$build/bench
mkdir -p "$work"
hits=$work/$size.hits
if [ ! -f "$hits" ]; then
  echo "Generating $hits ..."
  "$work/generate_hits" "$size" "$hits.partial"
  mv "$hits.partial" "$hits"
fi

echo "== input phase (input_bench)"
"$work/input_bench" "$hits"

if [ "$compressed" = gz ]; then
  if [ ! -f "$hits.gz" ]; then
    gzip -c "$hits" >"$hits.gz.partial"
    mv "$hits.gz.partial" "$hits.gz"
  fi
  echo "== input phase, gzip-compressed (input_bench)"
  "$work/input_bench" "$hits.gz"
  if command -v bgzip >/dev/null; then
    if [ ! -f "$hits.bgzf.gz" ]; then
      bgzip -c "$hits" >"$hits.bgzf.gz.partial"
      mv "$hits.bgzf.gz.partial" "$hits.bgzf.gz"
    fi
    echo "== input phase, BGZF (input_bench)"
    "$work/input_bench" "$hits.bgzf.gz"
  fi
fi

echo "== talvo $hits"
status=0
python3 "$root/bench/phase_times.py" -- "$build/talvo" "$hits" "$work/$size.out" || status=$?
exit "$status"
