#!/usr/bin/env bash
# The R examples of docs/replicates.md as they stand there: a simulated study (three against
# three samples, bench/simulate_study.py) through the workflow (salmon's mapping, replicates),
# then the page's transcript-to-gene line, its DESeq2 blocks on genes and on transcripts with
# tximport's replicates, and its swish script. Each must find most of the changed transcripts
# (or their genes) and few others. Skipped (77) outside CI when a program or R package is
# missing; in CI (CI=true) that is a failure.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"
page=$source_dir/docs/replicates.md

need_programs salmon Rscript
need_numpy
absent=$(Rscript -e 'for (p in c("tximport", "DESeq2", "fishpond", "SummarizedExperiment"))
                       if (!requireNamespace(p, quietly = TRUE)) cat(p, "")')
[ -z "$absent" ] || missing "the R packages $absent"
enter_work_folder r-examples

/usr/bin/python3 "$source_dir/bench/simulate_study.py" . --transcripts 300 --reads 60000 \
  --changed 12 --fold-min 3 --fold-max 4 --min-changed-mean 100 --seed 3 > /dev/null
cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: transcripts.fa
gene_map: genes.tsv
threads: 2
talvo_hits_threads: 1
mapper_threads: 2
replicates: 20
multiqc: false
$(program_config)
CONFIG
snakemake -s "$source_dir/workflow/Snakefile" --configfile config.yaml --cores 4 \
  > workflow.log 2>&1 || { cat workflow.log; fail "the workflow failed"; }

# The page's blocks: those of its section "Into R and pandas" by kind, in order, and the swish
# script (the R block that starts with its argument line).
blocks() {
  awk -v kind="$1" '
    /^## / { inside = ($0 == "## Into R and pandas") }
    /^```/ { if (open) { open = 0; next } if (inside && $0 == "```" kind) { open = 1; next } }
    open' "$page"
}
blocks sh > tx2gene.sh
blocks r > examples.R
awk '/^```r$/ { open = 1; first = 1; next }
     /^```$/ { open = 0 }
     open && first { keep = ($0 ~ /^args <- commandArgs/); first = 0 }
     open && keep' "$page" > swish.R
for file in tx2gene.sh examples.R swish.R; do
  [ -s "$file" ] || fail "no block for $file in docs/replicates.md"
done
grep -q "DESeq(dds)" examples.R || fail "the page's R blocks run no DESeq2"

bash tx2gene.sh
[ -s tx2gene.tsv ] || fail "the page's transcript-to-gene line wrote nothing"
cat examples.R - > checked.R << 'CHECKS'
# The page's results against the simulated truth.
changed <- read.delim("changed.tsv", colClasses = "character")$transcript_id
tx_gene <- setNames(tx2gene$GENEID, tx2gene$TXNAME)
score <- function(what, called, truth) {
  found <- sum(called %in% truth)
  false <- length(called) - found
  cat(sprintf("%s: %d of %d found, %d false\n", what, found, length(truth), false))
  if (found < 0.6 * length(truth)) stop(what, ": found too few of the changed")
  if (false > max(2, 0.25 * length(called))) stop(what, ": too many false calls")
}
stopifnot(length(txi$infReps) == nrow(samples), ncol(txi$infReps[[1]]) == 20)
score("DESeq2 on transcripts", rownames(transcripts)[which(transcripts$padj < 0.05)], changed)
score("DESeq2 on genes", rownames(genes)[which(genes$padj < 0.05)], unique(tx_gene[changed]))
CHECKS
Rscript checked.R > examples.log 2>&1 || { cat examples.log; fail "the page's R examples failed"; }
cat examples.log | grep -E "found|false" || true
Rscript swish.R samples.tsv results/samples swish.tsv > swish.log 2>&1 ||
  { cat swish.log; fail "the page's swish script failed"; }
Rscript - << 'CHECKS' || fail "swish's calls"
changed <- read.delim("changed.tsv", colClasses = "character")$transcript_id
result <- read.delim("swish.tsv", colClasses = c(transcript_id = "character"))
called <- result$transcript_id[result$qvalue < 0.05]
found <- sum(called %in% changed)
cat(sprintf("swish: %d of %d found, %d false\n", found, length(changed), length(called) - found))
stopifnot(found >= 0.6 * length(changed), length(called) - found <= max(2, 0.25 * length(called)))
CHECKS
echo "r.examples: the page's DESeq2 and swish examples ran on the workflow's output"
