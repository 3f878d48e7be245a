#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what went where, runs the installed talvo
# on the bundled example (its tables must be those of the build's talvo) and the installed
# workflow with nothing but the prefix's bin folder on PATH to find the programs.
# Arguments: source folder, build folder, the project version.
set -euo pipefail

source_dir=$1 build=$2 version=$3
source "$source_dir/tests/workflow/common.sh"

enter_work_folder install
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > install.log ||
  { cat install.log; fail "cmake --install failed"; }

for program in talvo talvo-hits talvo-export; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
for file in share/talvo/workflow/Snakefile share/talvo/workflow/config.yaml \
  share/talvo/workflow/profiles/slurm/config.yaml share/talvo/workflow/scripts/merge_matrices.py \
  share/talvo/workflow/rules/checks.smk share/talvo/workflow/rules/report.smk \
  share/talvo/workflow/rules/sample_names.smk share/talvo/workflow/scripts/config_checks.py \
  share/talvo/workflow/scripts/multiqc_content.py \
  share/doc/talvo/README.md; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
for program in talvo-hits talvo-export; do
  [ "$("$prefix/bin/$program" --version)" = "$program $version" ] || fail "$program --version"
done

# The installed talvo writes the tables of the build's talvo.
OMP_NUM_THREADS=2 "$prefix/bin/talvo" "$demo" installed > installed.log 2>&1 ||
  { cat installed.log; fail "the installed talvo failed on the example"; }
OMP_NUM_THREADS=2 "$build/talvo" "$demo" built > built.log 2>&1 || fail "the build's talvo failed"
for table in .talvo .amalgamated.talvo .gene.talvo; do
  cmp -s "installed$table" "built$table" || fail "the installed talvo wrote another $table"
done

# The installed workflow finds the installed programs on PATH.
mkdir project && cd project
make_three_samples
three_sample_sheet
printf 'samples: samples.tsv\ntranscripts: transcripts.fa\ngene_map: genes.tsv\nthreads: 1\n' \
  > config.yaml
PATH=$prefix/bin:/usr/bin:/bin snakemake -s "$prefix/share/talvo/workflow/Snakefile" \
  --configfile config.yaml --cores 2 > run.log 2>&1 || { cat run.log; fail "the workflow failed"; }
expect_ids s2.hits
check_matrices S1 S2 S3
[ -s results/multiqc/multiqc_report.html ] || fail "the installed workflow wrote no MultiQC report"
echo "install: programs, workflow and README in place; installed talvo and workflow run"
