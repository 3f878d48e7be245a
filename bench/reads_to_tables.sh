#!/usr/bin/env bash
# Reads to tables: times talvo behind two mappers, and salmon and kallisto on their own, on the
# same simulated reads and threads, and scores each against the truth.
#
#   bash bench/reads_to_tables.sh SIZE [THREADS]      SIZE: tiny, small or medium
#
# One row per pipeline and layout (single- and paired-end): wall seconds, CPU seconds (user +
# system of every process), peak memory of its largest process, the Spearman correlation and the
# mean absolute relative difference (MARD) of the estimated with the true reads per transcript
# (talvo: EM and posterior mean, as talvo-export writes them, zero where its rule of zeros says
# so; salmon: its estimate and the mean of its Gibbs samples; kallisto: its estimate) and the
# load average before the run. The rows:
#   salmon|talvo      salmon's mapping --writeMappings → talvo-hits → talvo, one pipe (paired-end:
#                     the fragment lengths learnt from the pairs)
#   salmon|talvo -N   the same with talvo-hits --name-order (the reads in name order, held in
#                     its default memory); talvo-hits' own peak memory is listed after the table
#   salmon|talvo -F   the same with talvo-hits --fragment-length 200 (the simulated mean)
#   salmon|talvo SD   the same with talvo-hits --fragment-length 200 --fragment-sd 30 (the
#                     simulated fragment lengths)
#   bowtie2|talvo     bowtie2 -k 200 → talvo-hits → talvo, one pipe
#   salmon steps      salmon's mapping into a SAM file, talvo-hits on it, talvo on the hits file
#   salmon            salmon quant --numGibbsSamples 100
#   salmon default    the same on salmon's default index, which drops all but one of the
#                     transcripts of identical sequence (they count as estimated zero)
#   kallisto          kallisto quant -b 100 --plaintext: Debian's kallisto has no HDF5 and runs
#                     bootstraps only with --plaintext (then writes none); the row fails unless
#                     its run_info.json says it ran 100
# Environment: ROWS (of: pipe pipe-order pipe-fl pipe-sd bowtie2 steps salmon salmon-default kallisto),
# LAYOUTS (single paired), RUNS (repeats, run in turn so that the rows share the machine's load;
# the table shows medians and the median of the paired ratio of salmon|talvo to salmon),
# TALVO_BUILD (the build folder, default build). Reads and indexes are made once under BUILD/bench/reads/SIZE; index
# building is not timed. salmon's index keeps transcripts of identical sequence
# (--keepDuplicates) but for the salmon-default row.
set -euo pipefail

size=${1:?usage: bench/reads_to_tables.sh SIZE [THREADS]}
threads=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${TALVO_BUILD:-$root/build}" && pwd)
data=$build/bench/reads/$size
rows=${ROWS:-pipe pipe-order pipe-fl pipe-sd bowtie2 steps salmon salmon-default kallisto}
layouts=${LAYOUTS:-single paired}
runs=${RUNS:-1}
python=/usr/bin/python3 # Debian's interpreter, which has numpy
fragment_mean=200 fragment_sd=30

for tool in salmon bowtie2 bowtie2-build kallisto "$build/talvo" "$build/talvo-hits"; do
  command -v "$tool" > /dev/null || { echo "reads_to_tables: needs $tool" >&2; exit 1; }
done

prepare() {
  if [[ ! -s $data/truth_paired.tsv ]]; then
    echo "simulating $size reads into $data" >&2
    "$python" "$root/bench/simulate_reads.py" "$size" "$data"
  fi
  mkdir -p "$data/index"
  if [[ ! -s $data/index/salmon/versionInfo.json ]]; then
    salmon index -t "$data/transcripts.fa" -i "$data/index/salmon" --keepDuplicates -p "$threads" \
      > "$data/index/salmon.log" 2>&1
  fi
  if [[ ! -s $data/index/salmon_default/versionInfo.json ]]; then
    salmon index -t "$data/transcripts.fa" -i "$data/index/salmon_default" -p "$threads" \
      > "$data/index/salmon_default.log" 2>&1
  fi
  if [[ ! -s $data/index/bowtie2.1.bt2 ]]; then
    bowtie2-build --threads "$threads" "$data/transcripts.fa" "$data/index/bowtie2" \
      > "$data/index/bowtie2.log" 2>&1
  fi
  if [[ ! -s $data/index/kallisto.idx ]]; then
    kallisto index -i "$data/index/kallisto.idx" "$data/transcripts.fa" \
      > "$data/index/kallisto.log" 2>&1
  fi
}

# The talvo-hits options of row $1 beyond those of every row.
hits_options() {
  case $1 in
    pipe-fl) echo "--fragment-length $fragment_mean" ;;
    pipe-sd) echo "--fragment-length $fragment_mean --fragment-sd $fragment_sd" ;;
  esac
}

# The header that talvo-hits writes with the options of row $1 for the simulated transcripts, as
# a file in folder $2: the lengths of the row's hits file.
header_lengths() {
  local sam=$2/lengths.sam
  awk -F'\t' 'NR > 1 { print "@SQ\tSN:" $1 "\tLN:" $2; if (!first) first = $1 }
    END { print "r1\t0\t" first "\t1\t1\t1M\t*\t0\t0\t*\t*" }' "$data/truth_single.tsv" > "$sam"
  # shellcheck disable=SC2046 # the options are words
  "$build/talvo-hits" $(hits_options "$1") -o "$2/lengths.hits" "$sam" 2> /dev/null
  echo "$2/lengths.hits"
}

# The command line of each pipeline, for layout $1, output folder $2 and row $3.
pipeline() {
  local layout=$1 out=$2 salmon_reads bowtie2_reads kallisto_reads
  if [[ $layout == single ]]; then
    salmon_reads="-r $data/single.fq.gz"
    bowtie2_reads="-U $data/single.fq.gz"
    kallisto_reads="--single -l $fragment_mean -s $fragment_sd $data/single.fq.gz"
  else
    salmon_reads="-1 $data/paired_1.fq.gz -2 $data/paired_2.fq.gz"
    bowtie2_reads="-1 $data/paired_1.fq.gz -2 $data/paired_2.fq.gz"
    kallisto_reads="$data/paired_1.fq.gz $data/paired_2.fq.gz"
  fi
  local talvo="OMP_NUM_THREADS=$threads $build/talvo --run-info $out/talvo.json"
  local hits="$build/talvo-hits -@ $threads"
  # --skipQuant: salmon ends when its mapping is written, so talvo's sampler has the cores.
  local map="salmon quant -i $data/index/salmon -l A $salmon_reads -p $threads --skipQuant"
  map+=" -o $out/salmon_map --writeMappings=/dev/stdout 2> $out/salmon_map.log"
  case $3 in
    pipe-fl | pipe-sd)
      echo "$map | $hits $(hits_options "$3") | $talvo /dev/stdin $out/talvo > $out/talvo.log" ;;
    pipe | pipe-order)
      # Paired-end reads learn their fragment lengths: the header, which the scores need, is
      # kept on the way.
      local order="" keep=""
      [[ $3 == pipe-order ]] && order="/usr/bin/time -f %M -o $out/hits_peak"
      [[ $layout == paired ]] && keep="| tee -p >(sed -n '/^>/q;p' > $out/header.hits)"
      echo "$map | $order $hits ${order:+--name-order} $keep" \
        "| $talvo /dev/stdin $out/talvo > $out/talvo.log" ;;
    bowtie2)
      echo "bowtie2 -p $threads -k 200 --no-unal -x $data/index/bowtie2 $bowtie2_reads" \
        "2> $out/bowtie2.log | $hits | $talvo /dev/stdin $out/talvo > $out/talvo.log" ;;
    steps-map) echo "${map/\/dev\/stdout/$out/reads.sam}" ;;
    steps-hits) echo "$hits -o $out/reads.hits $out/reads.sam" ;;
    steps-talvo) echo "$talvo $out/reads.hits $out/talvo > $out/talvo.log" ;;
    salmon)
      echo "salmon quant -i $data/index/salmon -l A $salmon_reads -p $threads" \
        "--numGibbsSamples 100 -o $out/salmon 2> $out/salmon.log" ;;
    salmon-default)
      echo "salmon quant -i $data/index/salmon_default -l A $salmon_reads -p $threads" \
        "--numGibbsSamples 100 -o $out/salmon 2> $out/salmon.log" ;;
    kallisto)
      echo "kallisto quant -i $data/index/kallisto.idx -o $out/kallisto -b 100 --plaintext" \
        "-t $threads $kallisto_reads 2> $out/kallisto.log" ;;
  esac
}

# Spearman and MARD of the estimates of pipeline $2 in $3 on layout $1: four columns (the
# estimate's, then the posterior mean's), "-" where none. Fails when a score fails.
accuracy() {
  local truth=$data/truth_$1.tsv score="$python $root/bench/accuracy.py" em gibbs
  case $2 in
    pipe | pipe-order | bowtie2 | steps-talvo)
      local lengths=()
      [[ -s $3/header.hits ]] && lengths=(--lengths "$3/header.hits")
      em=$($score "$truth" talvo-em "$3/talvo.talvo" "${lengths[@]}" --run-info "$3/talvo.json") \
        || return 1
      gibbs=$($score "$truth" talvo-gibbs "$3/talvo.talvo" "${lengths[@]}" \
        --run-info "$3/talvo.json") || return 1 ;;
    pipe-fl | pipe-sd)
      local lengths
      lengths=$(header_lengths "$2" "$3")
      em=$($score "$truth" talvo-em "$3/talvo.talvo" --lengths "$lengths" \
        --run-info "$3/talvo.json") || return 1
      gibbs=$($score "$truth" talvo-gibbs "$3/talvo.talvo" --lengths "$lengths" \
        --run-info "$3/talvo.json") || return 1 ;;
    salmon | salmon-default)
      em=$($score "$truth" salmon "$3/salmon") || return 1
      gibbs=$($score "$truth" salmon-gibbs "$3/salmon") || return 1 ;;
    kallisto)
      $score --kallisto-bootstraps 100 "$3/kallisto" || return 1
      em=$($score "$truth" kallisto "$3/kallisto") || return 1
      gibbs="- -" ;;
    *) em="- -" gibbs="- -" ;;
  esac
  echo "$em $gibbs"
}

# Runs pipeline $2 on layout $1 (run $3) and appends its row to the results.
measure() {
  local layout=$1 name=$2 run=$3 out=$data/out/$1.$2
  [[ $name == steps-* ]] && out=$data/out/$1.steps # the three steps share their files
  mkdir -p "$out"
  local load command
  load=$(cut -d' ' -f1 /proc/loadavg)
  command=$(pipeline "$layout" "$out" "$name")
  /usr/bin/time -f "%e %U %S %M" -o "$out/time" bash -o pipefail -c "$command" \
    || { echo "reads_to_tables: failed: $command" >&2; exit 1; }
  if [[ -s $out/hits_peak ]]; then
    printf '%s\t%s\t%s\n' "$layout" "$run" "$(tail -n 1 "$out/hits_peak")" >> "$hits_peaks"
    rm "$out/hits_peak"
  fi
  read -r wall user system peak < "$out/time"
  local scores
  scores=$(accuracy "$layout" "$name" "$out") \
    || { echo "reads_to_tables: cannot score $layout $name in $out" >&2; exit 1; }
  printf '%s\t%s\t%s\t%s\t%.1f\t%.0f\t%s\t%s\n' "$layout" "$name" "$run" "$wall" \
    "$(awk "BEGIN { print $user + $system }")" "$((peak / 1024))" "$(tr ' ' '\t' <<< "$scores")" \
    "$load" >> "$results"
}

prepare
results=$data/results.t$threads.tsv
hits_peaks=$data/hits_peaks.t$threads.tsv # talvo-hits' own peak (KiB) in the pipe-order rows
: > "$results"
: > "$hits_peaks"
for run in $(seq "$runs"); do
  for layout in $layouts; do
    for row in $rows; do
      if [[ $row == steps ]]; then
        for step in steps-map steps-hits steps-talvo; do measure "$layout" "$step" "$run"; done
        rm -f "$data/out/$layout.steps/reads.sam" "$data/out/$layout.steps/reads.hits"
      else
        measure "$layout" "$row" "$run"
      fi
    done
  done
done
"$python" "$root/bench/reads_table.py" "$results" "$threads" "$size" "$hits_peaks"
