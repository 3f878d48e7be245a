#!/usr/bin/env bash
# The workflow checks its configuration before any job: for each bad configuration below, a dry
# run stops with status 1 and one line that names the key or the sample, and no traceback; the
# good ones pass the same dry run.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder config-checks
cp -r "$source_dir/workflow" workflow
cp "$demo" a.hits
cp "$demo" b.hits

# case | configuration lines (\n between them) | samples, name=input, space-separated |
# the line expected ("" for a configuration that must pass) | for one that passes, a rule that
# its plan must not hold
number="is not a whole number from"
flag="is neither true nor false"
collides="its files would collide with those of sample 'a' (a sample name must not be another's"
cases=(
  "a fraction of replicates|replicates: 2.5|a=a.hits|replicates: '2.5' $number 0 to 1024"
  "replicates true|replicates: true|a=a.hits|replicates: 'true' $number 0 to 1024"
  "replicates a word|replicates: abc|a=a.hits|replicates: 'abc' $number 0 to 1024"
  "replicates quoted|replicates: \"3\"|a=a.hits|replicates: '3' $number 0 to 1024"
  "replicates empty|replicates:|a=a.hits|replicates: '' $number 0 to 1024"
  "replicates below 0|replicates: -1|a=a.hits|replicates: '-1' $number 0 to 1024"
  "replicates above 1024|replicates: 1025|a=a.hits|replicates: '1025' $number 0 to 1024"
  "threads 0|threads: 0|a=a.hits|threads: '0' $number 1 to 1024"
  "keep_hits a word|keep_hits: \"yes\"|a=a.hits|keep_hits: 'yes' $flag"
  "swish a number|swish: 1|a=a.hits|swish: '1' $flag"
  "multiqc a word|multiqc: maybe|a=a.hits|multiqc: 'maybe' $flag"
  "talvo_hits_threads a word|talvo_hits_threads: two|a=a.hits|\
talvo_hits_threads: 'two' $number 0 to 1024"
  "mapper_threads 0|mapper_threads: 0|a=a.hits|mapper_threads: '0' $number 1 to 1024"
  "max_fragment_length a fraction|max_fragment_length: 1.5|a=a.hits|\
max_fragment_length: '1.5' $number 1 to 1000000"
  "fragment_length a fraction|fragment_length: 200.5|a=a.hits|\
fragment_length: '200.5' $number 1 to 1000000"
  "fragment_length 0|fragment_length: 0|a=a.hits|fragment_length: '0' $number 1 to 1000000"
  "fragment_length a word|fragment_length: long|a=a.hits|\
fragment_length: 'long' $number 1 to 1000000"
  "fragment_sd above 1000|fragment_length: 200\nfragment_sd: 1001|a=a.hits|\
fragment_sd: '1001' $number 0 to 1000"
  "fragment_sd true|fragment_length: 200\nfragment_sd: true|a=a.hits|\
fragment_sd: 'true' $number 0 to 1000"
  "fragment_sd without fragment_length|fragment_sd: 30|a=a.hits|\
fragment_sd: needs fragment_length, the mean of the fragment lengths"
  "mapper unknown|mapper: star|a=a.hits|mapper: 'star' is neither salmon nor bowtie2"
  "swish without replicates|swish: true|a=a.hits|\
swish: true needs replicates: N (swish works on the replicates)"
  "a and a.gene|replicates: 0|a=a.hits a.gene=b.hits|sample 'a.gene': $collides plus '.gene')"
  "a.amalgamated and a, sheet order|replicates: 0|a.amalgamated=b.hits a=a.hits|\
sample 'a.amalgamated': $collides plus '.amalgamated')"
  "a and a.hits|replicates: 0|a=a.hits a.hits=b.hits|sample 'a.hits': $collides plus '.hits')"
  "a and a.samples with replicates|replicates: 2|a=a.hits a.samples=b.hits|\
sample 'a.samples': $collides plus '.samples')"
  "a and a.salmon with replicates|replicates: 2|a=a.hits a.salmon=b.hits|\
sample 'a.salmon': $collides plus '.salmon')"
  "a sample listed twice|replicates: 0|a=a.hits a=b.hits|samples.tsv: sample 'a' is listed twice"
  "a sample name with a slash|replicates: 0|a/b=a.hits|\
samples.tsv: sample name 'a/b' may hold only letters, digits, '.', '_' and '-'"
  "good: whole numbers and booleans|\
replicates: 1024\nthreads: 1\nkeep_hits: false\nswish: false\nmultiqc: false|a=a.hits||multiqc"
  "good: true and false as words, as --config gives them|multiqc: \"false\"\nswish: \"false\"|\
a=a.hits||multiqc"
  "good: names that share a start|replicates: 2|\
a=a.hits ab=b.hits a_gene=a.hits a-gene=b.hits gene.a=a.hits|"
  "good: fragment lengths, and fragment_sd 0|fragment_length: 200\nfragment_sd: 0|a=a.hits|"
  "good: fragment_length alone, fragment_sd empty|fragment_length: 1\nfragment_sd: \"\"|a=a.hits|"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name lines samples expected absent <<< "$entry"
  printf 'sample\tinput\n' > samples.tsv
  for sample in $samples; do printf '%s\t%s\n' "${sample%%=*}" "${sample#*=}" >> samples.tsv; done
  { printf 'samples: samples.tsv\n%b\n' "$lines"; program_config; } > config.yaml
  status=0
  snakemake -s workflow/Snakefile --configfile config.yaml --cores 1 -n > run.log 2>&1 || status=$?
  if [ -z "$expected" ]; then
    [ $status = 0 ] || { cat run.log; fail "$name: the dry run failed"; }
    [ -z "$absent" ] || ! grep -Eq "^(local)?rule $absent:" run.log ||
      fail "$name: $absent would run"
    continue
  fi
  [ $status = 1 ] || { cat run.log; fail "$name: exit status $status, not 1"; }
  [ "$(cat run.log)" = "$expected" ] ||
    fail "$name: the output is not the one line '$expected' but:"$'\n'"$(cat run.log)"
  [ ! -e results ] || fail "$name: the stopped run made results/"
done

# The limits are talvo-export's (talvo-export --limits), not numbers of the workflow's own: a
# talvo-export that prints others moves the bounds, and one that cannot run stops the workflow.
printf '#!/bin/sh\necho '"'"'{"replicates": 7, "threads": 5}'"'"'\n' > fake-export
chmod +x fake-export
printf 'sample\tinput\na\ta.hits\n' > samples.tsv
limits_cases=(
  "replicates: 8|./fake-export|replicates: '8' $number 0 to 7"
  "threads: 6|./fake-export|threads: '6' $number 1 to 5"
  "mapper_threads: 6|./fake-export|mapper_threads: '6' $number 1 to 5"
  "replicates: 2|./no-such-export|\
talvo_export: cannot run './no-such-export --limits': [Errno 2] No such file or directory: \
'./no-such-export'"
)
for entry in "${limits_cases[@]}"; do
  IFS='|' read -r line program expected <<< "$entry"
  printf 'samples: samples.tsv\n%s\ntalvo: %s\ntalvo_hits: %s\ntalvo_export: %s\n' "$line" \
    "$talvo" "$talvo_hits" "$program" > config.yaml
  status=0
  snakemake -s workflow/Snakefile --configfile config.yaml --cores 1 -n > run.log 2>&1 || status=$?
  [ $status = 1 ] || { cat run.log; fail "$line with $program: exit status $status, not 1"; }
  [ "$(cat run.log)" = "$expected" ] ||
    fail "$line with $program: the output is not '$expected' but:"$'\n'"$(cat run.log)"
done
echo "config_checks: ${#cases[@]} configurations, the bad ones stopped with one line each;" \
  "${#limits_cases[@]} with the limits of another talvo-export"
