#!/usr/bin/env bash
# Runs the shell blocks of the README's "Quick start" as they stand, in order, from a folder laid
# out as the source folder after `make demo` (examples/, workflow/, and build/ with the three
# programs and an empty build/demo/), then checks what they wrote: the tables of the example hits
# file and their exports, the tables of the reads that salmon maps, and the workflow's matrices of
# the two example samples.
# Needs salmon, snakemake and multiqc (Debian packages): skipped (77) without them, except where
# CI is "true", where it fails.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for program in salmon snakemake multiqc; do
  if ! command -v "$program" > /dev/null; then
    [ "${CI:-}" = true ] && fail "not installed: $program (scripts/install-deps.sh installs it)"
    echo "skipped: needs $program (Debian package, installed by scripts/install-deps.sh)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-quick-start-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The blocks: every ```sh block between "## Quick start" and the next "## " heading, each as
# one file, and the number of "### " quick starts they came from.
awk -v out="$work/block" '
  /^## / { inside = ($0 == "## Quick start") }
  !inside { next }
  /^### / { starts++ }
  /^```sh$/ { code = 1; n++; file = out n; printf "" > file; next }
  /^```$/ && code { code = 0; close(file); next }
  code { print >> file }
  END { print n + 0, starts + 0 > (out "s") }
' "$source_dir/README.md"
read -r blocks starts < blocks
[ "$starts" -eq 3 ] || fail "the README's Quick start has $starts quick starts, not 3"
[ "$blocks" -ge "$starts" ] || fail "the README's Quick start has only $blocks shell blocks"

cp -r "$source_dir/examples" examples
cp -r "$source_dir/workflow" workflow
mkdir -p build/demo
ln -s "$talvo" build/talvo
ln -s "$talvo_hits" build/talvo-hits
ln -s "$talvo_export" build/talvo-export
mkdir tmp
export TMPDIR=$work/tmp

for i in $(seq "$blocks"); do
  bash -euo pipefail "block$i" > "block$i.log" 2>&1 ||
    { cat "block$i" "block$i.log"; fail "the README's Quick start block $i failed"; }
done

# The header and the number of data rows of a talvo table, and its ids, one a line.
header_of() { head -n 1 "$1"; }
rows_of() { tail -n +2 "$1" | wc -l; }
ids_of() { tail -n +2 "$1" | cut -f 1 | LC_ALL=C sort; }
expect_header() {
  [ "$(header_of "$1")" = "$2" ] || fail "$1: header '$(header_of "$1")', not '$2'"
}
tab=$'\t'
value_columns="log_mu_em${tab}log_mu_gibbs${tab}mcse"

# One hits file: a row for each transcript named in the reads, and exports of all 12.
demo=build/demo/demo
expect_header $demo.talvo "transcript_id$tab$value_columns"
expect_header $demo.amalgamated.talvo "amalgamated_transcript_ids$tab$value_columns"
expect_header $demo.gene.talvo "gene_id$tab$value_columns"
named=$(awk '/^@/ { next } /^>/ { next } { for (i = 1; i <= NF; i++) print $i }' \
  examples/demo.hits | LC_ALL=C sort -u)
[ "$(ids_of $demo.talvo)" = "$named" ] || fail "$demo.talvo: not one row per transcript with hits"
[ "$(rows_of $demo.amalgamated.talvo)" -ge 1 ] || fail "$demo.amalgamated.talvo: no group"
expect_header $demo.abundance.tsv "target_id${tab}length${tab}eff_length${tab}est_counts${tab}tpm"
[ "$(rows_of $demo.abundance.tsv)" -eq "$(grep -c '^@TranscriptMetaData' examples/demo.hits)" ] ||
  fail "$demo.abundance.tsv: not one row per transcript of the header"
[ -s $demo.posterior.tsv ] && [ -s $demo.gene.tsv ] || fail "an export of $demo is missing"

# From reads: transcripts of the example's FASTA, and genes of its gene map.
grep '^>' examples/reads/transcripts.fa | cut -c 2- | LC_ALL=C sort > fasta.ids
cut -f 2 examples/reads/genes.tsv | LC_ALL=C sort -u > gene.ids
reads=build/demo/reads/sample_1
expect_header $reads.talvo "transcript_id$tab$value_columns"
[ "$(rows_of $reads.talvo)" -ge 20 ] || fail "$reads.talvo: $(rows_of $reads.talvo) transcripts"
[ -z "$(ids_of $reads.talvo | LC_ALL=C comm -23 - fasta.ids)" ] ||
  fail "$reads.talvo: transcripts that examples/reads/transcripts.fa does not hold"
[ "$(rows_of $reads.gene.talvo)" -ge 1 ] || fail "$reads.gene.talvo: no gene"
# The kept hits file serves the export: one row per transcript of its header.
[ "$(rows_of $reads.abundance.tsv)" -eq "$(grep -c '^@TranscriptMetaData' $reads.hits)" ] ||
  fail "$reads.abundance.tsv: not one row per transcript of the kept hits file"
[ -z "$(ids_of $reads.gene.talvo | LC_ALL=C comm -23 - gene.ids)" ] ||
  fail "$reads.gene.talvo: genes that examples/reads/genes.tsv does not hold"

# The workflow: matrices of both samples over every transcript, whose EM counts add up to the
# reads that hit a transcript (at most the 2000 reads of a sample); its sample_1 names the same
# transcripts as the pipe's.
results=build/demo/workflow
matrix=$results/matrices/transcripts.est_counts.tsv
[ -f $matrix ] || fail "$matrix is missing"
expect_header $matrix "target_id${tab}sample_1${tab}sample_2"
[ "$(tail -n +2 $matrix | cut -f 1)" = "$(cat fasta.ids)" ] ||
  fail "$matrix: not one row per transcript of the FASTA, in id order"
awk -F '\t' 'NR > 1 { a += $2; b += $3 }
             END { exit !(a > 1000 && a <= 2000.5 && b > 1000 && b <= 2000.5) }' $matrix ||
  fail "$matrix: counts that are not those of two samples of 2000 reads"
expect_header $results/matrices/genes.est_counts.tsv "gene_id${tab}sample_1${tab}sample_2"
[ "$(ids_of $results/samples/sample_1.talvo)" = "$(ids_of $reads.talvo)" ] ||
  fail "the workflow's sample_1 and the pipe's name other transcripts"
[ -f $results/multiqc/multiqc_report.html ] || fail "no MultiQC report"
echo "quick start: $blocks blocks of $starts quick starts ran; tables, exports and matrices checked"
