#!/usr/bin/env bash
# Builds the fuzz targets (clang++, libFuzzer, ASan and UBSan) in build-fuzz and runs each for a
# bounded time: hits_fuzz, the hits file reader, then sam_line_fuzz, talvo-hits' parser of plain
# SAM lines against htslib's.
#
#   scripts/fuzz.sh SECONDS [CORPUS_DIR]
#
# CORPUS_DIR (default build-fuzz/corpus) collects the reader's inputs that reach new code, and
# CORPUS_DIR-sam the SAM lines; they start from the seeds in tests/fuzz_corpus and
# tests/fuzz_corpus_sam, which are only read. FUZZ_WORKERS (default 1, at most the
# number of processors) runs that many fuzzing processes side by side for the same SECONDS.
# A finding stops the run with a non-zero status and leaves its input in build-fuzz/findings/;
# replay it with `build-fuzz/fuzz/hits_fuzz FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "Usage: scripts/fuzz.sh SECONDS [CORPUS_DIR]" >&2
  exit 2
fi
seconds=$1
build=build-fuzz
corpus=${2:-$build/corpus}
workers=${FUZZ_WORKERS:-1}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_FUZZ=ON -DBUILD_TESTING=OFF -DTALVO_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$build" --target hits_fuzz sam_line_fuzz -j "$(nproc)"

mkdir -p "$corpus" "$corpus-sam" "$build/findings"
# Inputs up to 64 KiB; a read that takes more than 10 seconds or 2 GiB is a finding too.
options=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048
  -artifact_prefix="$build/findings/" -print_final_stats=1)
if [ "$workers" -gt 1 ]; then
  options+=(-fork="$workers")
fi
"$build/fuzz/hits_fuzz" "${options[@]}" -dict=fuzz/hits.dict "$corpus" tests/fuzz_corpus
"$build/fuzz/sam_line_fuzz" "${options[@]}" -dict=fuzz/sam.dict "$corpus-sam" \
  tests/fuzz_corpus_sam
