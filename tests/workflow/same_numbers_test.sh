#!/usr/bin/env bash
# The same reads give the same numbers at every thread count: the tiny simulation's single- and
# paired-end FASTQ through the workflow twice per mapper (salmon and bowtie2), first at 2 threads
# with talvo-hits on one thread (-@ 0), then at 7 with talvo-hits on four (-@ 4), into another
# output folder. Every table, samples file, replicate, hits file and matrix must be the same
# bytes, and the run records the same but for times, thread counts, peak memory and the output
# folder. The pairs, without fragment keys, give talvo-hits a fragment model it learns.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder same-numbers
cp -r "$source_dir/workflow" workflow
need_programs salmon bowtie2-build bowtie2-align-s
simulate_reads sim
# The reads in a shuffled order (the mates alike), so that their names are not in byte order.
/usr/bin/python3 - << 'SHUFFLE'
import gzip, random
for names in (["single"], ["paired_1", "paired_2"]):
    files = [gzip.open(f"sim/{name}.fq.gz", "rt").read().splitlines(True) for name in names]
    order = list(range(len(files[0]) // 4))
    random.Random(5).shuffle(order)
    for name, lines in zip(names, files):
        with gzip.open(f"{name}.fq.gz", "wt") as out:
            out.writelines(line for i in order for line in lines[4 * i : 4 * i + 4])
SHUFFLE
printf 'sample\tinput\tinput2\nsingle\tsingle.fq.gz\nmates\tpaired_1.fq.gz\tpaired_2.fq.gz\n' \
  > samples.tsv

# The run records without the keys of times and thread counts, for comparison.
records_without_times() {
  /usr/bin/python3 - "$1" << 'STRIP'
import json, os, sys
folder = sys.argv[1]
varying = ("seconds", "time", "threads", "memory")
def strip(value):
    if isinstance(value, dict):
        return {k: strip(v) for k, v in value.items() if not any(w in k for w in varying)}
    return [strip(v) for v in value] if isinstance(value, list) else value
for name in sorted(os.listdir(folder)):
    if name.endswith(".json") and not name.endswith(".talvo-hits.json"):
        print(name, json.dumps(strip(json.load(open(os.path.join(folder, name)))), sort_keys=True))
STRIP
}

for mapper in salmon bowtie2; do
  for run in 1 2; do
    if [ $run = 1 ]; then set -- 2 2 0 2; else set -- 7 7 4 11; fi
    cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: sim/transcripts.fa
gene_map: sim/genes.tsv
output: $mapper$run
threads: $1
mapper_threads: $2
talvo_hits_threads: $3
mapper: $mapper
replicates: 4
multiqc: false
$(program_config)
CONFIG
    snakemake -s workflow/Snakefile --configfile config.yaml --cores "$4" > "$mapper$run.log" 2>&1 ||
      { cat "$mapper$run.log"; fail "$mapper, run $run: the workflow failed"; }
  done
  files=0
  while IFS= read -r -d '' file; do
    files=$((files + 1))
    if [[ $file == *cmd_info.json ]]; then
      # The export's command record names the output folder.
      cmp -s <(sed "s|\"$mapper""1/|\"$mapper""2/|g" "$mapper"1/"$file") "$mapper"2/"$file" ||
        fail "$mapper: $file differs between the runs in more than the output folder"
    else
      cmp -s "$mapper"1/"$file" "$mapper"2/"$file" || fail "$mapper: $file differs between the runs"
    fi
  done < <(cd "$mapper"1 && find samples matrices hits -type f -print0)
  [ "$files" -ge 30 ] || fail "$mapper: only $files files compared"
  for folder in samples matrices hits; do
    [ "$(cd "$mapper"1 && find $folder -type f | sort)" = "$(cd "$mapper"2 && find $folder -type f | sort)" ] ||
      fail "$mapper: the runs wrote other files in $folder/"
  done
  # The mapper's counts of the reads, and talvo-hits' own, are the same too.
  for sample in single mates; do
    cmp -s <(grep -v '"output"' "$mapper"1/run_info/$sample.talvo-hits.json) \
      <(grep -v '"output"' "$mapper"2/run_info/$sample.talvo-hits.json) ||
      fail "$mapper: $sample: other counts in the stats"
  done
  cmp -s <(records_without_times "$mapper"1/run_info | sed "s|\"$mapper""1/|\"$mapper""2/|g") \
    <(records_without_times "$mapper"2/run_info) ||
    fail "$mapper: the run records differ in more than times, threads, memory and the folder"
  # The tiny input may come out of the mapper in one order at both thread counts: the hits
  # files' records (not the end line, >@...) must be in the order of the read names, not in the
  # shuffled one of the reads.
  for sample in single mates; do
    gzip -dc "$mapper"1/hits/$sample.hits.gz | grep '^>[^@]' | LC_ALL=C sort -c 2> /dev/null ||
      fail "$mapper: $sample: the hits file is not in the order of the read names"
  done
  # Without fragment keys the pairs give talvo-hits its fragment model (simulated: mean 200,
  # sd 30), the single reads none.
  /usr/bin/python3 - "$mapper"1/run_info << 'MODEL' || fail "$mapper: no fragment model learnt"
import json, sys
mates = json.load(open(f"{sys.argv[1]}/mates.talvo-hits.json"))
single = json.load(open(f"{sys.argv[1]}/single.talvo-hits.json"))
print(f"mates: fragment lengths {mates.get('frag_length_source')}, mean "
      f"{mates.get('frag_length_mean')}, sd {mates.get('frag_length_sd')}")
sys.exit(mates.get("frag_length_source") != "learnt"
         or not 190 <= mates["frag_length_mean"] <= 210 or not 25 <= mates["frag_length_sd"] <= 35
         or any(key.startswith("frag_length") for key in single))
MODEL
  echo "$mapper: $files files the same at 2 and at 7 threads"
done
echo "same numbers: salmon and bowtie2, single- and paired-end, at 2 and 7 threads"
