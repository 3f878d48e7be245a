#!/usr/bin/env bash
# Runs the workflow locally on 200 tiny samples (subsets of the bundled example's reads), listed
# in the sheet in an order that is not the order of their names. Checks that every matrix has
# one column per sample in sheet order, holding that sample's own values, and prints the wall
# time of the run.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"
count=200 cores=4

enter_work_folder many

# Sample k leaves out the reads n with (n + k) % 7 == 0 or (n + k) % 11 == 0, so that
# neighbouring samples differ. Names are numbered in a shuffled order (k * 37 mod 200).
mkdir hits
printf 'sample\tinput\n' > samples.tsv
for k in $(seq 0 $((count - 1))); do
  name=$(printf 'sample_%03d' $((k * 37 % count)))
  awk -v k=$k '/^@/ { print; next } /^>/ { n++; keep = (n + k) % 7 != 0 && (n + k) % 11 != 0 }
               keep' "$demo" > hits/$name.hits
  printf '%s\thits/%s.hits\n' $name $name >> samples.tsv
done
cat > config.yaml << CONFIG
samples: samples.tsv
gene_map: ""
transcripts: ""
output: results
threads: 1
$(program_config)
CONFIG

start=$(date +%s%N)
snakemake -s "$source_dir/workflow/Snakefile" --configfile config.yaml --cores $cores \
  > run.log 2>&1 || { tail -n 50 run.log; fail "the workflow failed"; }
tenths=$((($(date +%s%N) - start) / 100000000))

expect_ids "$demo"
mapfile -t names < <(tail -n +2 samples.tsv | cut -f 1)
check_matrices "${names[@]}"

# Column c + 1 of each matrix is the sample of sheet line c + 1, with its export's values.
for c in "${!names[@]}"; do
  name=${names[$c]}
  cmp -s <(tail -n +2 results/matrices/transcripts.tpm.tsv | cut -f $((c + 2))) \
    <(tail -n +2 results/samples/$name.abundance.tsv | cut -f 5) ||
    fail "column $((c + 2)) of transcripts.tpm.tsv is not $name's tpm"
  cmp -s <(tail -n +2 results/matrices/genes.posterior_counts.tsv | cut -f $((c + 2))) \
    <(tail -n +2 results/samples/$name.gene.tsv | cut -f 4) ||
    fail "column $((c + 2)) of genes.posterior_counts.tsv is not $name's posterior counts"
done
check_nothing_to_rerun -s "$source_dir/workflow/Snakefile" --configfile config.yaml --cores $cores
printf 'many samples: %d samples on %d cores in %d.%d s, matrices in sheet order\n' \
  $count $cores $((tenths / 10)) $((tenths % 10))
