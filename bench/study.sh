#!/usr/bin/env bash
# A whole simulated study, as a lab runs one: two conditions, three samples each, a known set of
# changed transcripts (bench/simulate_study.py), quantified three ways from the same reads on
# the same threads, then called by DESeq2 (through tximport) and by swish on each:
#   talvo     the workflow: salmon's mapping → talvo-hits → talvo → talvo-export with 100
#             replicates, swish on (workflow/Snakefile)
#   salmon    salmon index --keepDuplicates, then salmon quant --numGibbsSamples 100
#   kallisto  kallisto index, then kallisto quant -b 100 --plaintext (Debian's kallisto has no
#             HDF5; the run fails unless every sample's bootstraps were written), one thread a
#             sample and THREADS samples at once (see below)
#
#   bash bench/study.sh [THREADS]
#
# Environment: TRANSCRIPTS (20000), READS (5000000 fragments a sample), CHANGED (200, 1 %),
# PER_CONDITION (3), SEED (1), TALVO_BUILD (the build folder, default build). The reads are
# single-end, fragments 200 ± 30 bases, which every tool is told. The study goes under
# BUILD/bench/study/ (reads made once per design). Prints one row per tool and method: the
# changed transcripts called at FDR 0.05, false positives and how many of them are in the gene
# of a changed transcript, the observed false discovery rate, then the wall and CPU seconds
# (user + system of every process) of the quantification (index included; talvo's with the
# workflow's swish) and of the method in R.
set -euo pipefail

threads=${1:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${TALVO_BUILD:-$root/build}" && pwd)
transcripts=${TRANSCRIPTS:-20000} reads=${READS:-5000000} changed=${CHANGED:-200}
per_condition=${PER_CONDITION:-3} seed=${SEED:-1}
python=/usr/bin/python3 # Debian's interpreter, which has numpy
fragment_mean=200 fragment_sd=30 replicates=100
data=$build/bench/study/t$transcripts.r$reads.c$changed.k$per_condition.s$seed
out=$data/out.t$threads

for tool in salmon kallisto snakemake Rscript "$build/talvo" "$build/talvo-hits" \
  "$build/talvo-export"; do
  command -v "$tool" > /dev/null || { echo "study: needs $tool" >&2; exit 1; }
done
Rscript -e 'for (p in c("tximport", "DESeq2", "fishpond", "SummarizedExperiment"))
  if (!requireNamespace(p, quietly = TRUE)) stop("study: needs the R package ", p)' > /dev/null

if [[ ! -s $data/changed.tsv ]]; then
  echo "study: simulating into $data" >&2
  "$python" "$root/bench/simulate_study.py" "$data" --transcripts "$transcripts" \
    --reads "$reads" --changed "$changed" --per-condition "$per_condition" --seed "$seed" \
    --jobs "$threads"
fi
rm -rf "$out"
mkdir -p "$out"
mapfile -t samples < <(awk -F'\t' 'NR > 1 { print $1 }' "$data/samples.tsv")

# Runs command $2 (a bash line) timed into $out/$1.time: wall, user and system seconds.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$out/$1.time" bash -o pipefail -c "$2" \
    || { echo "study: $1 failed: $2 (see $out)" >&2; exit 1; }
}

# "wall cpu" of the timing $1.
seconds() {
  awk '{ printf "%.0f %.0f", $1, $2 + $3 }' "$out/$1.time"
}

cat > "$out/config.yaml" << EOF
samples: $data/samples.tsv
transcripts: $data/transcripts.fa
gene_map: $data/genes.tsv
output: $out/talvo
threads: $threads
talvo_hits_threads: 2
mapper: salmon
mapper_threads: $((threads > 2 ? threads - 2 : 1))
fragment_length: $fragment_mean
fragment_sd: $fragment_sd
keep_hits: false
replicates: $replicates
swish: true
multiqc: false
talvo: $build/talvo
talvo_hits: $build/talvo-hits
talvo_export: $build/talvo-export
EOF
# The sheet names the reads relative to the study's folder, where the workflow runs.
echo "study: talvo (the workflow)" >&2
timed talvo "cd '$data' && snakemake -s '$root/workflow/Snakefile' --configfile '$out/config.yaml' \
  --cores $threads > '$out/talvo.log' 2>&1"

echo "study: salmon quant --numGibbsSamples $replicates" >&2
command="salmon index -t '$data/transcripts.fa' -i '$out/salmon_index' --keepDuplicates \
  -p $threads > '$out/salmon_index.log' 2>&1"
for name in "${samples[@]}"; do
  command+=" && salmon quant -i '$out/salmon_index' -l A -r '$data/reads/$name.fq.gz' \
    -p $threads --numGibbsSamples $replicates --fldMean $fragment_mean --fldSD $fragment_sd \
    -o '$out/salmon/$name' > '$out/salmon.$name.log' 2>&1"
done
timed salmon "$command"

echo "study: kallisto quant -b $replicates --plaintext" >&2
# kallisto 0.48 writes plaintext bootstraps only from a single thread (with -t 2 or more it
# writes none), so each sample runs on one thread, up to THREADS samples at once.
mkdir -p "$out/kallisto"
command="kallisto index -i '$out/kallisto.idx' '$data/transcripts.fa' \
  > '$out/kallisto_index.log' 2>&1"
command+=" && printf '%s\\n' ${samples[*]} | xargs -P $threads -I NAME sh -c \"kallisto quant \
  -i '$out/kallisto.idx' -o '$out/kallisto/NAME' -b $replicates --plaintext -t 1 --single \
  -l $fragment_mean -s $fragment_sd '$data/reads/NAME.fq.gz' > '$out/kallisto.NAME.log' 2>&1\""
timed kallisto "$command"
for name in "${samples[@]}"; do
  written=$(find "$out/kallisto/$name" -name 'bs_abundance_*.tsv' | wc -l)
  grep -q "\"n_bootstraps\": $replicates," "$out/kallisto/$name/run_info.json" \
    && [[ $written == "$replicates" ]] \
    || { echo "study: kallisto wrote $written bootstraps for $name, not $replicates" >&2; exit 1; }
done

echo "study: DESeq2 and swish" >&2
for tool in talvo salmon kallisto; do
  folder=$out/$tool
  [[ $tool == talvo ]] && folder=$out/talvo/samples
  timed "$tool.de" "Rscript '$root/bench/study_de.R' $tool '$data/samples.tsv' '$folder' \
    '$data/changed.tsv' '$data/genes.tsv' > '$out/$tool.de.tsv' 2> '$out/$tool.de.log'"
  [[ $(wc -l < "$out/$tool.de.tsv") == 2 ]] \
    || { echo "study: no calls of $tool (see $out/$tool.de.log)" >&2; exit 1; }
done

load=$(cut -d' ' -f1 /proc/loadavg)
{
  echo "Study: ${#samples[@]} samples ($per_condition against $per_condition)," \
    "$transcripts transcripts," \
    "$reads single-end fragments a sample, $changed changed 2-4-fold; $threads threads" \
    "(load average at the end: $load)"
  printf '%-9s %-7s %13s %6s %10s %9s %21s %15s\n' tool method "found/changed" false \
    "same gene" "obs. FDR" "quant wall/CPU (s)" "DE wall/CPU (s)"
  for tool in talvo salmon kallisto; do
    read -r quant_wall quant_cpu <<< "$(seconds "$tool")"
    while IFS=$'\t' read -r name method found false observed total de_wall de_cpu near; do
      printf '%-9s %-7s %13s %6s %10s %9s %21s %15s\n' "$name" "$method" "$found/$total" \
        "$false" "$near" "$observed" "$quant_wall / $quant_cpu" "$de_wall / $de_cpu"
    done < "$out/$tool.de.tsv"
  done
} | tee "$out/table.txt"
