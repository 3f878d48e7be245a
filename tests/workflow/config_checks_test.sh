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
dot="begins with '.': its files would be hidden, or name the folder itself or the one above it"
unknown="unknown key"
keys=": see workflow/config.yaml for the keys"
own="of the sample sheet: name a folder of its own for the results, e.g. results"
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
  "sample name .|replicates: 0|.=a.hits|samples.tsv: sample name '.' $dot"
  "sample name ..|replicates: 0|..=a.hits|samples.tsv: sample name '..' $dot"
  "sample name .a|replicates: 0|.a=a.hits|samples.tsv: sample name '.a' $dot"
  "a misspelt key|replicate: 10|a=a.hits|$unknown 'replicate' (did you mean 'replicates'?)$keys"
  "a misspelt fragment key|fragment_lenght: 200|a=a.hits|\
$unknown 'fragment_lenght' (did you mean 'fragment_length'?)$keys"
  "a key like none|colour: blue|a=a.hits|$unknown 'colour'$keys"
  "output empty|output: \"\"|a=a.hits|output: is empty: name the folder of the results, e.g. results"
  "output the root|output: /|a=a.hits|output: '/' is the root of the file system"
  "output the root, spelt otherwise|output: //./|a=a.hits|\
output: '//./' is the root of the file system"
  "output the inputs' folder|output: .|a=a.hits|output: '.' holds the input 'a.hits' $own"
  "output above the inputs|output: ..|a=a.hits|output: '..' holds the input 'a.hits' $own"
  "output a number|output: 5|a=a.hits|output: '5' is not text: write it in quotes"
  "talvo_hits_options a number|talvo_hits_options: 5|a=a.hits|\
talvo_hits_options: '5' is not text: write it in quotes"
  "mapper_options a list|mapper_options: [a, b]|a=a.hits|\
mapper_options: '['a', 'b']' is not text: write it in quotes"
  "samples missing|samples: none.tsv|a=a.hits|\
samples: cannot read the sample sheet 'none.tsv': No such file or directory"
  "samples empty|samples: empty.tsv|a=a.hits|\
samples: 'empty.tsv' is empty: it needs the header 'sample<TAB>input' and a line per sample"
  "samples not text|samples: binary.tsv|a=a.hits|\
samples: 'binary.tsv' is not a text file (a tab-separated sample sheet)"
  "samples a folder|samples: workflow|a=a.hits|\
samples: cannot read the sample sheet 'workflow': Is a directory"
  "blocks 0|blocks: 0|a=a.hits|blocks: '0' $number 1 to 1024"
  "swish without a condition column|replicates: 2\nswish: true|a=a.hits b=b.hits|\
swish: true needs a column 'condition' in the sample sheet 'samples.tsv'"
  "swish, one condition|replicates: 2\nswish: true|a=a.hits:x b=b.hits:x|\
swish: the column 'condition' of 'samples.tsv' has one condition only ('x'): swish compares two \
or more"
  "swish, one sample of a condition|replicates: 2\nswish: true|a=a.hits:x b=b.hits:x c=a.hits:y|\
swish: condition 'y' of 'samples.tsv' has 1 sample: swish needs two or more of each condition"
  "swish, a sample without a condition|replicates: 2\nswish: true|a=a.hits:x b=b.hits:|\
swish: sample 'b' has no condition in 'samples.tsv'"
  "multiqc without MultiQC|multiqc: true|a=a.hits|\
multiqc: true needs MultiQC on PATH (or set multiqc: false)||no-multiqc"
  "swish without R|replicates: 2\nswish: true\nmultiqc: false|\
a=a.hits:x b=b.hits:x c=a.hits:y d=b.hits:y|swish: true needs R (Rscript on PATH) with the \
packages tximport, SummarizedExperiment, fishpond||no-r"
  "swish without fishpond|replicates: 2\nswish: true\nmultiqc: false|\
a=a.hits:x b=b.hits:x c=a.hits:y d=b.hits:y|\
swish: true needs the R package 'fishpond', which R cannot load||no-fishpond"
  "good: whole numbers and booleans|\
replicates: 1024\nthreads: 1\nkeep_hits: false\nswish: false\nmultiqc: false|a=a.hits||multiqc"
  "good: true and false as words, as --config gives them|multiqc: \"false\"\nswish: \"false\"|\
a=a.hits||multiqc"
  "good: names that share a start|replicates: 2|\
a=a.hits ab=b.hits a_gene=a.hits a-gene=b.hits gene.a=a.hits|"
  "good: fragment lengths, and fragment_sd 0|fragment_length: 200\nfragment_sd: 0|a=a.hits|"
  "good: fragment_length alone, fragment_sd empty|fragment_length: 1\nfragment_sd: \"\"|a=a.hits|"
  "good: an output below the inputs' folder|output: results/run1|a=a.hits|"
  "good: swish on two conditions of two samples|replicates: 2\nswish: true\nmultiqc: false|\
a=a.hits:x b=b.hits:x c=a.hits:y d=b.hits:y|||r-stub"
)

mkdir bin
# Sample sheets that cannot be read as one.
: > empty.tsv
printf 'sample\tinput\n\0\377\376\n' > binary.tsv

# PATH settings for the checks of the programs that late rules run: one without MultiQC, one
# without R, and two whose Rscript stands in for an R without fishpond (the check's probe prints
# the package it cannot load and exits 3) and for one with every package.
# The stand-ins are files of their own: nothing is written through a link to a real program.
for kind in no-multiqc no-r no-fishpond r-stub; do
  mkdir "bin/$kind"
  for program in snakemake bash sh; do ln -s "$(command -v $program)" "bin/$kind/$program"; done
done
printf '#!/bin/sh\nprintf fishpond\nexit 3\n' > bin/no-fishpond/Rscript
printf '#!/bin/sh\nexit 0\n' > bin/r-stub/Rscript
chmod +x bin/no-fishpond/Rscript bin/r-stub/Rscript

for entry in "${cases[@]}"; do
  IFS='|' read -r name lines samples expected absent path <<< "$entry"
  # A sample is name=input, or name=input:condition for a sheet with a condition column.
  if [[ $samples == *:* ]]; then
    printf 'sample\tinput\tcondition\n' > samples.tsv
  else
    printf 'sample\tinput\n' > samples.tsv
  fi
  for sample in $samples; do
    input=${sample#*=}
    if [[ $samples == *:* ]]; then
      printf '%s\t%s\t%s\n' "${sample%%=*}" "${input%%:*}" "${input#*:}" >> samples.tsv
    else
      printf '%s\t%s\n' "${sample%%=*}" "$input" >> samples.tsv
    fi
  done
  { printf 'samples: samples.tsv\n%b\n' "$lines"; program_config; } > config.yaml
  status=0
  (
    [ -z "$path" ] || PATH=$work/bin/$path
    snakemake -s workflow/Snakefile --configfile config.yaml --cores 1 -n
  ) > run.log 2>&1 || status=$?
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
printf '#!/bin/sh\necho '"'"'{"replicates": 7, "threads": 9}'"'"'\n' > fake-export
chmod +x fake-export
printf 'sample\tinput\na\ta.hits\n' > samples.tsv
limits_cases=(
  "replicates: 8|./fake-export|replicates: '8' $number 0 to 7"
  "threads: 10|./fake-export|threads: '10' $number 1 to 9"
  "mapper_threads: 10|./fake-export|mapper_threads: '10' $number 1 to 9"
  "blocks: 10|./fake-export|blocks: '10' $number 1 to 9"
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
