#!/usr/bin/env bash
# The workflow on inputs whose names hold a quote, a blank, shell code and a leading '-', with a
# gene map, a FASTA file and an output folder named the same way, and a transcript id that
# begins with '"': every sample must run, and nothing in a name may ever be run.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder names
cp -r "$source_dir/workflow" workflow
make_three_samples

# Each name would run `touch PWNED...` if it reached a shell unquoted, or end up an option.
mv s1.hits "it's.hits"
mv s2.hits "a b.hits"
cp "$demo" "a'\$(touch PWNED1)'.hits"
cp "$demo" "\$(touch PWNED2)\`touch PWNED3\`.hits"
mv -- s3.sam -lead.sam
cp -- "$demo" -lead.hits
mv genes.tsv "gene map's.tsv"
mv transcripts.fa "\$(touch PWNED4).fa"
sed 's/ENST0001\.1/"ENST0001.1/g' "$demo" > quoted-id.hits

{
  printf 'sample\tinput\n'
  printf 'quote\t%s\n' "it's.hits"
  printf 'blank\t%s\n' "a b.hits"
  printf 'code\t%s\n' "a'\$(touch PWNED1)'.hits"
  printf 'code2\t%s\n' "\$(touch PWNED2)\`touch PWNED3\`.hits"
  printf 'dash_sam\t-lead.sam\n'
  printf 'dash\t-lead.hits\n'
  printf 'quoted_id\tquoted-id.hits\n'
} > samples.tsv
cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: "\$(touch PWNED4).fa"
gene_map: "gene map's.tsv"
output: "out put's \$(touch PWNED5)"
threads: 1
talvo_hits_threads: 1
$(program_config)
CONFIG

run_workflow run.log
ran=$(find . -name 'PWNED*')
[ -z "$ran" ] || fail "a file name was run as shell code: $ran"

# The matrices: every sample's column, and the ids of all samples, the one beginning with '"'
# included, in byte-wise order.
mv "out put's \$(touch PWNED5)" results
expect_ids ./*.hits
check_matrices quote blank code code2 dash_sam dash quoted_id
grep -q '^"ENST0001.1' results/matrices/transcripts.est_counts.tsv ||
  fail "no row for the id that begins with '\"'"
cmp -s <(grep '^"ENST0001.1' results/matrices/transcripts.tpm.tsv | cut -f 8) \
  <(grep '^"ENST0001.1' results/samples/quoted_id.abundance.tsv | cut -f 5) ||
  fail "the tpm of the id that begins with '\"' differs from its sample's table"

# A sample name outside the safe pattern is refused before any job runs.
printf 'sample\tinput\nx$(touch PWNED6)\tquoted-id.hits\n' > bad-samples.tsv
if snakemake -s workflow/Snakefile --configfile config.yaml --config samples=bad-samples.tsv \
  output=bad --cores 1 > bad.log 2>&1; then
  fail "a sample name with shell code was accepted"
fi
grep -q "may hold only letters, digits" bad.log || { cat bad.log; fail "no message on the name"; }
[ ! -e bad ] && [ ! -e PWNED6 ] || fail "jobs ran for a refused sample sheet"
echo "workflow: 7 samples with hostile file names ran; nothing in a name was run"
