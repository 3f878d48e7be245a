#!/usr/bin/env bash
# keep_samples: with replicates, each sample's samples file goes once its export has made the
# replicates (the default, false), or stays (true); the replicates and tables stay either way,
# and a second run has nothing to do.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder keep-samples
cp -r "$source_dir/workflow" workflow
make_three_samples
three_sample_sheet

# Key line (empty: the default) | output folder | whether the samples files stay.
cases=(
  "|default|no"
  "keep_samples: false|removed|no"
  "keep_samples: true|kept|yes"
)
for case in "${cases[@]}"; do
  IFS='|' read -r key out stays <<< "$case"
  cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: transcripts.fa
gene_map: genes.tsv
output: $out
threads: 1
talvo_hits_threads: 1
replicates: 3
multiqc: false
$key
$(program_config)
CONFIG
  run_workflow "$out.log"
  for name in S1 S2 S3; do
    [ -s "$out/samples/$name.salmon/aux_info/bootstrap/bootstraps.gz" ] ||
      fail "$out: no replicates of $name"
    [ -s "$out/samples/$name.intervals.tsv" ] || fail "$out: no intervals table of $name"
    if [ "$stays" = yes ]; then
      [ -s "$out/samples/$name.samples" ] || fail "$out: $name.samples was removed"
    else
      [ ! -e "$out/samples/$name.samples" ] || fail "$out: $name.samples is still there"
    fi
  done
  check_nothing_to_rerun -s workflow/Snakefile --configfile config.yaml --cores 2
done
echo "keep_samples: removed by default and with false, kept with true; nothing to rerun"
