#!/usr/bin/env bash
# The workflow's MultiQC report, made by the real MultiQC: on three samples (two hits files and a
# SAM file with two unmapped reads), without and with replicates, every sample is a row of
# multiqc_data/multiqc_general_stats.txt with talvo's columns and the values of its run record
# and talvo-hits' counts, the bar graphs' data hold every sample, and a rerun has nothing to do;
# with replicates, the converted sample's meta_info.json has talvo-hits' counts.
# Skipped (status 77) without multiqc outside CI; with CI=true a missing multiqc fails.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

if ! command -v multiqc > /dev/null; then
  [ "${CI:-}" = true ] && fail "multiqc is not installed (Debian package multiqc)"
  echo "SKIP: multiqc is not installed (Debian package multiqc)"
  exit 77
fi

enter_work_folder multiqc
cp -r "$source_dir/workflow" workflow
make_three_samples
three_sample_sheet
printf 'u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\nu2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n' >> s3.sam

# Checks the report under $1 against the run records and counts of the run: arguments the
# output folder and the ESS classes that every sample's bar must use.
check_report() {
  python3 - "$@" << 'CHECK' || fail "$1: the MultiQC report is not that of the run"
import csv, json, math, sys

out, classes = sys.argv[1], sys.argv[2].split(",")
data = f"{out}/multiqc/multiqc_data"
columns = ["reads", "percent_mapped", "transcripts", "em_iterations", "ess_median", "ess_below_100"]
problems = []


def table(path):
    with open(path, newline="") as source:
        return {row["Sample"]: row for row in csv.DictReader(source, delimiter="\t")}


general = table(f"{data}/multiqc_general_stats.txt")
reads_plot = table(f"{data}/multiqc_talvo_reads_plot.txt")
ess_plot = table(f"{data}/multiqc_talvo_ess_plot.txt")
if sorted(general) != ["S1", "S2", "S3"]:
    problems.append(f"general statistics of {sorted(general)}")
for sample in ["S1", "S2", "S3"]:
    run = json.load(open(f"{out}/run_info/{sample}.json"))
    row = general.get(sample, {})
    value = lambda key: row.get(f"talvo_mqc-generalstats-talvo-{key}", "")
    wanted = {"reads": run["reads"], "transcripts": run["transcripts"],
              "em_iterations": run["em"]["iterations"], "ess_median": run["ess"]["median"],
              "ess_below_100": run["ess"]["below_100"]}
    for key, number in wanted.items():
        if not value(key) or not math.isclose(float(value(key)), number):
            problems.append(f"{sample} {key}: {value(key)!r}, not {number}")
    bars = reads_plot.get(sample, {})
    if sample == "S3":
        stats = json.load(open(f"{out}/run_info/S3.talvo-hits.json"))
        percent = 100 * stats["reads_with_alignment"] / stats["reads"]
        if stats["reads"] - stats["reads_with_alignment"] != 2:
            problems.append(f"S3: talvo-hits counts {stats}")
        if not value("percent_mapped") or not math.isclose(float(value("percent_mapped")), percent):
            problems.append(f"S3 percent_mapped: {value('percent_mapped')!r}, not {percent}")
        if (bars.get("mapped"), bars.get("unmapped")) != ("935", "2"):
            problems.append(f"S3 reads bars: {bars}")
    else:
        if value("percent_mapped"):
            problems.append(f"{sample}, read from a hits file, has percent_mapped")
        if bars.get("mapped") != str(run["reads"]) or bars.get("unmapped"):
            problems.append(f"{sample} reads bars: {bars}")
    ess = {k: v for k, v in ess_plot.get(sample, {}).items() if k != "Sample" and v}
    if set(ess) - set(classes) or sum(map(float, ess.values())) != run["transcripts"]:
        problems.append(f"{sample} ESS classes {ess}: not of {classes}, or not all transcripts")
header = next(iter(general.values()), {})
for key in columns:
    if f"talvo_mqc-generalstats-talvo-{key}" not in header:
        problems.append(f"no column {key}")
if problems:
    sys.exit("\n".join(problems))
CHECK
  [ -s "$1/multiqc/multiqc_report.html" ] || fail "$1: no multiqc_report.html"
}

# Without replicates the ESS classes come from the run records.
{ printf 'samples: samples.tsv\ntranscripts: transcripts.fa\ngene_map: genes.tsv\n'
  printf 'threads: 1\ntalvo_hits_threads: 1\n'; program_config; } > config.yaml
run_workflow run1.log
check_report results "ESS < 100,ESS >= 100"
check_nothing_to_rerun -s workflow/Snakefile --configfile config.yaml --cores 2

# With replicates, from the ESS of every transcript in the exports' intervals tables.
printf 'output: with_replicates\nreplicates: 2\n' >> config.yaml
run_workflow run2.log
check_report with_replicates "ESS < 100,ESS 100-200,ESS 200-500,ESS 500-1000,ESS >= 1000"
# The converted sample's export has talvo-hits' counts in its meta_info.json.
meta=with_replicates/samples/S3.salmon/aux_info/meta_info.json
grep -q '"num_processed": 937,' "$meta" && grep -q '"num_mapped": 935,' "$meta" ||
  fail "$meta: not the counts of talvo-hits: $(cat "$meta")"
echo "multiqc: every sample in the general statistics with talvo's columns," \
  "with and without replicates"
