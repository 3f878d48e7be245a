#!/usr/bin/env bash
# The mapping rate of all of a sample's reads, with the real salmon and bowtie2: the tiny
# simulation's 4000 reads (pairs) plus 1000 random ones, which neither mapper can place. The
# stats file, the export's meta_info.json and the MultiQC report must give the 5000 reads the
# mapper read and a rate near 80 %, beside talvo-hits' own counts of the reads it was given;
# salmon's stream holds its mapped reads only, so talvo-hits alone would say 100 %. Then a dry
# run at other --cores and other thread keys must find nothing to do: the index and the mapping
# do not depend on the threads that made them.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder mapping-rate
cp -r "$source_dir/workflow" workflow
need_programs salmon bowtie2-build bowtie2-align-s multiqc
simulate_reads sim

# The simulated reads, then 1000 reads (pairs) of random bases.
/usr/bin/python3 - << 'MIX'
import gzip, random
random.seed(7)
for name in ("single", "paired_1", "paired_2"):
    with gzip.open(f"sim/{name}.fq.gz", "rt") as source, open(f"{name}.fq", "w") as out:
        out.write(source.read())
        for i in range(1000):
            bases = "".join(random.choice("ACGT") for _ in range(100))
            out.write(f"@random{i}\n{bases}\n+\n{'I' * 100}\n")
MIX
printf 'sample\tinput\tinput2\nsingle\tsingle.fq\nmates\tpaired_1.fq\tpaired_2.fq\n' > samples.tsv

# Checks the counts of sample $1 in results/: the mapper's 5000 reads, of which 80 % (to 1 %
# of the reads) mapped, and talvo-hits' own counts.
check_counts() {
  /usr/bin/python3 - "$1" << 'CHECK' || fail "$1: the counts of all its reads are wrong"
import csv, json, sys
sample = sys.argv[1]
stats = json.load(open(f"results/run_info/{sample}.talvo-hits.json"))
meta = json.load(open(f"results/samples/{sample}.salmon/aux_info/meta_info.json"))
rate = 100.0 * stats["mapper_reads_mapped"] / stats["mapper_reads"]
print(f"{sample}: {stats['mapper']} read {stats['mapper_reads']}, mapped "
      f"{stats['mapper_reads_mapped']} ({rate:.2f} %); talvo-hits read {stats['reads']}")
problems = []
if stats["mapper_reads"] != 5000:
    problems.append(f"stats: mapper_reads {stats['mapper_reads']}, not 5000")
if not 79 <= rate <= 80:
    problems.append(f"stats: {rate:.2f} % mapped, not 80 %")
if not stats["reads_with_alignment"] <= stats["mapper_reads_mapped"]:
    problems.append("stats: talvo-hits kept more reads than the mapper mapped")
if stats["reads"] > stats["mapper_reads"]:
    problems.append("stats: talvo-hits read more reads than the mapper")
wanted = {"num_processed": stats["mapper_reads"], "num_mapped": stats["mapper_reads_mapped"],
          "talvo_hits_reads": stats["reads"],
          "talvo_hits_reads_with_alignment": stats["reads_with_alignment"]}
for key, value in wanted.items():
    if meta.get(key) != value:
        problems.append(f"meta_info.json: {key} {meta.get(key)}, not {value}")
if abs(meta.get("percent_mapped", -1) - rate) > 1e-3:
    problems.append(f"meta_info.json: percent_mapped {meta.get('percent_mapped')}")
rows = list(csv.reader(open("results/multiqc/multiqc_data/multiqc_general_stats.txt"),
                       delimiter="\t"))
header, row = rows[0], next(r for r in rows[1:] if r[0] == sample)
column = lambda suffix: float(row[next(i for i, c in enumerate(header) if c.endswith(suffix))])
if abs(column("-percent_mapped") - rate) > 0.01:
    problems.append(f"report: {column('-percent_mapped')} % mapped")
if column("-mapper_reads") != 5000:
    problems.append(f"report: {column('-mapper_reads')} reads of the sample")
sys.exit("\n".join(problems) or None)
CHECK
}

for mapper in salmon bowtie2; do
  cat > config.yaml << CONFIG
$(mapped_reads_config $mapper)
replicates: 2
$(program_config)
CONFIG
  run_workflow $mapper.log
  check_counts single
  check_counts mates
  # Other cores and other thread keys: the same index, hits and tables.
  for change in "--cores 5 --config threads=3 talvo_hits_threads=2 mapper_threads=4" \
    "--cores 1 --config talvo_hits_threads=0"; do
    # shellcheck disable=SC2086 (the words of $change are the options)
    check_nothing_to_rerun -s workflow/Snakefile --configfile config.yaml $change
  done
  mv results results_$mapper
done
echo "mapping rate: salmon and bowtie2 count all reads; other thread counts rerun nothing"
