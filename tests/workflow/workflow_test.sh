#!/usr/bin/env bash
# Runs the Snakemake workflow on three tiny samples made from the bundled example: two hits files
# and a SAM file, which the workflow converts with talvo-hits. Checks the matrices and that a
# second run has nothing to do.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder workflow
cp -r "$source_dir/workflow" workflow
make_three_samples
three_sample_sheet
cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: transcripts.fa
gene_map: genes.tsv
output: results
threads: 1
talvo_hits_threads: 1
$(program_config)
CONFIG

run_workflow run1.log

# Every matrix: the id column and one column per sample, one row per transcript or gene of the
# samples' headers, in byte-wise order.
expect_ids s2.hits
check_matrices S1 S2 S3

# The transcript that only S2's header has: 0 for every sample.
for value in est_counts tpm posterior_counts; do
  grep -qx "$(printf 'ENST0000.9\t0\t0\t0')" results/matrices/transcripts.$value.tsv ||
    fail "transcripts.$value.tsv: no zero row for the transcript of S2's header only"
done

# The matrices hold the samples' own values: S3's counts are those of its export, and they add
# up to its 935 reads, up to the six digits of talvo's logs (about 12 here, so an error of up to
# 5e-5 of each count).
cmp -s <(tail -n +2 results/matrices/transcripts.est_counts.tsv | grep -v '^ENST0000.9' | cut -f 4) \
  <(tail -n +2 results/samples/S3.abundance.tsv | cut -f 4) ||
  fail "S3's column of transcripts.est_counts.tsv differs from its abundance table"
cmp -s <(tail -n +2 results/matrices/genes.posterior_counts.tsv | cut -f 2) \
  <(tail -n +2 results/samples/S1.gene.tsv | cut -f 4) ||
  fail "S1's column of genes.posterior_counts.tsv differs from its gene table"
reads=$(grep -c '^>' "$demo")
awk -F '\t' -v expected=$((reads - 900)) 'NR > 1 { sum += $4 }
    END { d = sum - expected; if (d < 0) d = -d; exit !(d < 1e-4 * expected) }' \
  results/matrices/transcripts.est_counts.tsv || fail "S3's counts do not add up to its reads"

check_nothing_to_rerun -s workflow/Snakefile --configfile config.yaml --cores 2

# The sampler's blocks, not its threads, give the tables: at three threads the same bytes.
snakemake -s workflow/Snakefile --configfile config.yaml --config threads=3 output=threads3 \
  --cores 3 > threads3.log 2>&1 || { cat threads3.log; fail "the run at three threads failed"; }
for file in $(cd results && find samples matrices -name '*.t*' | sort); do
  cmp -s "results/$file" "threads3/$file" || fail "$file differs at three threads"
done
grep -q '"blocks": 8' threads3/run_info/S1.json || fail "the run record names no 8 blocks"

# Without a gene map the converted sample has no genes: said once before the jobs, and no gene
# matrices rather than tables of a header only.
snakemake -s workflow/Snakefile --configfile config.yaml --config gene_map= output=no_genes \
  --cores 2 > no-genes.log 2>&1 || { cat no-genes.log; fail "the run without a gene map failed"; }
[ "$(grep -c "gene_map is empty: the samples that talvo-hits converts (such as 'S3') have no \
genes, so no gene matrices (matrices/genes.\*.tsv) are written" no-genes.log)" = 1 ] ||
  { cat no-genes.log; fail "no single line on the missing gene map"; }
[ "$(cd no_genes/matrices && ls)" = "$(printf 'transcripts.%s.tsv\n' est_counts posterior_counts tpm)" ] ||
  fail "without a gene map: matrices $(ls no_genes/matrices | tr '\n' ' ')"
echo "workflow: 3 samples, 6 matrices, nothing to rerun; without a gene map no gene matrices"
