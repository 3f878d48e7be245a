#!/usr/bin/env bash
# The fragment lengths that talvo-hits learns from real salmon's and real bowtie2's pairs of
# simulated reads: mean within 2 % and standard deviation within 10 % of the fragments drawn,
# and the effective lengths of the header those of the learnt lengths, not the lengths of @SQ.
# Run for two fragment distributions; with --name-order for bowtie2. Skipped (status 77)
# outside CI when salmon, bowtie2 or numpy is missing.
# Arguments: source folder, the talvo-hits executable.
set -euo pipefail

source_dir=$1 talvo_hits=$2

# fail, missing, need_programs, need_numpy and make_work_folder, as the workflow's tests have
# them.
source "$source_dir/tests/workflow/common.sh"
need_programs salmon bowtie2 bowtie2-build
need_numpy

make_work_folder fragments

# Checks the stats $2 and the hits file $3 of mapper $1 against the simulation in folder $4.
check() {
  /usr/bin/python3 - "$@" << 'PY'
import json, sys
mapper, stats_path, hits_path, sim = sys.argv[1:]
stats = json.load(open(stats_path))
drawn = dict(zip(*[line.split() for line in open(f"{sim}/fragments_paired.tsv")]))
mean, sd = float(drawn["mean"]), float(drawn["sd"])
problems = []
if stats.get("frag_length_source") != "learnt":
    problems.append(f"source {stats.get('frag_length_source')}")
if stats.get("frag_length_pairs", 0) < 500:
    problems.append(f"only {stats.get('frag_length_pairs')} pairs")
if abs(stats["frag_length_mean"] - mean) > 0.02 * mean:
    problems.append(f"mean {stats['frag_length_mean']} against {mean:.2f}")
if abs(stats["frag_length_sd"] - sd) > 0.10 * sd:
    problems.append(f"sd {stats['frag_length_sd']} against {sd:.2f}")
# The effective length of a transcript far longer than the fragments is about L - mean + 1.
lengths = {}
for line in open(f"{sim}/truth_paired.tsv").readlines()[1:]:
    tid, length, _ = line.split("\t")
    lengths[tid] = int(length)
checked = 0
for line in open(hits_path):
    if not line.startswith("@TranscriptMetaData"):
        break
    _, tid, written, _ = line.split()
    length = lengths[tid]
    if length > 3 * mean:
        checked += 1
        if abs(int(written) - (length - stats["frag_length_mean"] + 1)) > 0.1 * sd + 1:
            problems.append(f"{tid} of {length} bases written as {written}")
if checked == 0:
    problems.append("no transcript long enough to check its effective length")
if problems:
    sys.exit(f"{mapper}: " + "; ".join(problems[:5]))
print(f"{mapper}: {stats['frag_length_pairs']} pairs, mean {stats['frag_length_mean']} "
      f"(drawn {mean:.2f}), sd {stats['frag_length_sd']} (drawn {sd:.2f})")
PY
}

for distribution in "200 30" "260 20"; do
  read -r mean sd <<< "$distribution"
  sim=sim_$mean
  /usr/bin/python3 "$source_dir/bench/simulate_reads.py" tiny "$sim" --layout paired --seed 3 \
    --fragment-mean "$mean" --fragment-sd "$sd" > /dev/null
  salmon index -t "$sim/transcripts.fa" -i "$sim/salmon" --keepDuplicates -p 2 > /dev/null 2>&1 ||
    fail "salmon index"
  salmon quant -i "$sim/salmon" -l A -1 "$sim/paired_1.fq.gz" -2 "$sim/paired_2.fq.gz" -p 2 \
    --skipQuant -o "$sim/quant" --writeMappings=/dev/stdout 2> "$sim/salmon.log" |
    "$talvo_hits" --stats "$sim/salmon.json" -o "$sim/salmon.hits" 2> "$sim/hits.log" ||
    { cat "$sim/salmon.log" "$sim/hits.log"; fail "salmon | talvo-hits"; }
  check salmon "$sim/salmon.json" "$sim/salmon.hits" "$sim"
  bowtie2-build --threads 2 "$sim/transcripts.fa" "$sim/bt2" > /dev/null 2>&1 || fail "bowtie2-build"
  bowtie2 -p 2 -k 200 --no-unal -x "$sim/bt2" -1 "$sim/paired_1.fq.gz" -2 "$sim/paired_2.fq.gz" \
    2> "$sim/bowtie2.log" |
    "$talvo_hits" --name-order --stats "$sim/bowtie2.json" -o "$sim/bowtie2.hits" 2> "$sim/hits.log" ||
    { cat "$sim/bowtie2.log" "$sim/hits.log"; fail "bowtie2 | talvo-hits"; }
  check bowtie2 "$sim/bowtie2.json" "$sim/bowtie2.hits" "$sim"
done
