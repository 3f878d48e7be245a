#!/usr/bin/env bash
# The workflow from FASTQ with the real salmon and bowtie2, on tiny simulated reads: a
# single-end sample, a paired-end one, and the same pairs uncompressed under hostile names, in
# one run per mapper. Checks the tables and matrices, the gzipped hits files (one record per
# fragment), the gene counts against the simulated truth, that no alignment file or salmon
# output is left, that no talvo job ran beside a mapping job, and that a rerun has nothing to
# do. Then a FASTQ cut short and a missing mate file must stop the run naming file and sample,
# and sheets and keys the mapping cannot use must be refused before any job runs.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

enter_work_folder mapping
cp -r "$source_dir/workflow" workflow
mkdir tmp
export TMPDIR=$work/tmp  # the jobs' temporary folder, checked for leftovers

# Refused before any job: a sample sheet line or config keys, and the message expected.
refused() {
  printf 'sample\tinput\tinput2\n%s\n' "$1" > refused.tsv
  if snakemake -s workflow/Snakefile --configfile config.yaml --cores 1 \
    --config samples=refused.tsv output=refused "${@:3}" > refused.log 2>&1; then
    fail "accepted: '$1' ${*:3}"
  fi
  grep -qF -- "$2" refused.log || { cat refused.log; fail "no message '$2' for '$1' ${*:3}"; }
  [ ! -e refused ] || fail "jobs ran for the refused '$1' ${*:3}"
}
touch a.fq a.bam b.txt
printf 'transcripts: a.fa\ngene_map: ""\n%s\n' "$(program_config)" > config.yaml
refused "$(printf 'x\ta.bam\ta.fq')" "input and input2 must both be FASTQ files"
refused "$(printf 'x\ta.fq\tb.txt')" "input and input2 must both be FASTQ files"
refused "$(printf 'x\ta.fq\ta.fq')" "sample 'x': input and input2 are the same file"
refused "$(printf 'x\ta.fq')" "sample 'x' is read from FASTQ: set transcripts:" transcripts=
refused "$(printf 'x\ta.fq')" "mapper: 'star' is neither salmon nor bowtie2" mapper=star
refused "$(printf 'x\ta.fq')" "mapper_threads: '0' is not a whole number" mapper_threads=0
refused "$(printf 'x\ta.fq')" "max_fragment_length: 'long' is not a whole" max_fragment_length=long
refused "$(printf 'x\ta.fq')" "bowtie2-build takes a ','" mapper=bowtie2 transcripts=a,b.fa
rm a.fq a.bam b.txt

need_programs salmon bowtie2-build bowtie2-align-s
simulate_reads sim
# The pairs again, uncompressed, under names that would run `touch PWNED...` in a shell.
mate1="-mates 1's \$(touch PWNED1).fastq" mate2="mates 2 \`touch PWNED2\`.fq"
gzip -dc sim/paired_1.fq.gz > "$mate1"
gzip -dc sim/paired_2.fq.gz > "$mate2"
{
  printf 'sample\tinput\tcondition\tinput2\n'
  printf 'single\tsim/single.fq.gz\ta\n'
  printf 'paired\tsim/paired_1.fq.gz\ta\tsim/paired_2.fq.gz\n'
  printf 'plain_paired\t%s\tb\t%s\n' "$mate1" "$mate2"
} > samples.tsv
grep '^>' sim/transcripts.fa | cut -c 2- | LC_ALL=C sort > transcripts.expected
cut -f 2 sim/genes.tsv | LC_ALL=C sort -u > genes.expected

# talvo and talvo-hits note when they ran, for the check that no talvo job shared the cores
# of a mapping job (whose talvo-hits runs as long as its mapper).
for program in talvo talvo_hits; do
  cat > "noting-$program" << NOTE
#!/bin/bash
start=\$(date +%s%N)
"${!program}" "\$@" && status=0 || status=\$?
echo "$program \$start \$(date +%s%N)" >> "$work/spans"
exit \$status
NOTE
  chmod +x "noting-$program"
done

# The counts of sample $1, column $2 (from 0) of genes.est_counts.tsv, against the fragments
# simulated per gene in the truth table $3: a read of a gene hits only its isoforms, so the counts
# agree to 2% of the reads (a lost mate, a fragment counted twice or a wrong index is far off).
check_gene_counts() {
  /usr/bin/python3 - "$@" << 'CHECK' || fail "$1: gene counts far from the truth"
import csv, sys
sample, column, truth_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
gene = dict(line.split() for line in open("sim/genes.tsv"))
truth = {}
for row in csv.DictReader(open(truth_path), delimiter="\t"):
    truth[gene[row["transcript_id"]]] = truth.get(gene[row["transcript_id"]], 0) + int(row["reads"])
rows = list(csv.reader(open("results/matrices/genes.est_counts.tsv"), delimiter="\t"))
assert rows[0][column] == sample, rows[0]
counts = {row[0]: float(row[column]) for row in rows[1:]}
error = sum(abs(counts[g] - n) for g, n in truth.items()) / sum(truth.values())
print(f"{sample}: gene counts off the truth by {error:.4f} of the reads")
sys.exit(error > 0.02)
CHECK
}

# The checks of one mapper's run in results/.
check_run() {
  local sample table hits records left ran
  check_matrices single paired plain_paired
  for sample in single paired plain_paired; do
    for table in talvo amalgamated.talvo gene.talvo; do
      [ -s "results/samples/$sample.$table" ] || fail "no table $sample.$table"
    done
    hits=results/hits/$sample.hits.gz
    gzip -t "$hits" 2> /dev/null || fail "$hits is not a whole gzip file"
    [ "$(gzip -dc "$hits" | head -n 1 | cut -d ' ' -f 1)" = @TranscriptMetaData ] ||
      fail "$hits: no hits file header"
    # One record per fragment: 4000 simulated, nearly all of them aligned, no name twice.
    records=$(gzip -dc "$hits" | grep '^>' | grep -vc '^>@EndRecord ')
    [ "$records" -le 4000 ] && [ "$records" -ge 3900 ] || fail "$hits: $records records"
    [ "$(gzip -dc "$hits" | tail -n 1)" = ">@EndRecord $records" ] ||
      fail "$hits: no end line after its records"
    [ -z "$(gzip -dc "$hits" | grep '^>' | sort | uniq -d | head -n 1)" ] ||
      fail "$hits: a fragment written twice"
  done
  check_gene_counts single 1 sim/truth_single.tsv
  check_gene_counts paired 2 sim/truth_paired.tsv
  check_gene_counts plain_paired 3 sim/truth_paired.tsv
  # The report's mapping rate of each sample, from talvo-hits' counts: nearly every fragment.
  awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i ~ /-percent_mapped$/) c = i; next }
                c && $c > 95 && $c <= 100 { n++ } END { exit n != 3 }' \
    results/multiqc/multiqc_data/multiqc_general_stats.txt ||
    fail "the report has no mapping rate of every sample"
  [ -z "$(find . -iname '*.sam' -o -iname '*.bam' -o -iname '*.cram')" ] ||
    fail "an alignment file was written: $(find . -iname '*.[sb]am')"
  left=$(find results tmp -name quant.sf -o -name lib_format_counts.json -o -name 'talvo-map-*')
  [ -z "$left" ] ||
    fail "salmon's output or a job's temporary folder is left: $left"
  ran=$(find . -name 'PWNED*')
  [ -z "$ran" ] || fail "a file name or option was run as shell code: $ran"
  # A mapping job holds both cores: no talvo job, nor another mapping job, runs beside it.
  [ "$(grep -c '^talvo ' spans)" -eq 3 ] && [ "$(grep -c '^talvo_hits ' spans)" -eq 3 ] ||
    fail "spans: $(tr '\n' ';' < spans)"
  awk '{ kind[NR] = $1; start[NR] = $2; end[NR] = $3 }
       END { for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++)
               if ((kind[i] == "talvo_hits" || kind[j] == "talvo_hits") &&
                   start[i] < end[j] && start[j] < end[i]) exit 1 }' spans ||
    fail "a job ran beside a mapping job: $(tr '\n' ';' < spans)"
  check_nothing_to_rerun -s workflow/Snakefile --configfile config.yaml --cores 2
}

# The hits files of the FASTQ samples hold the lengths that talvo-hits writes with the options
# of fragment_length: 200 and fragment_sd: 30, those of a one-read SAM file of the transcripts.
check_fragment_lengths() {
  local sample
  awk '/^>/ { if (name != "") print "@SQ\tSN:" name "\tLN:" n; name = substr($1, 2); n = 0; next }
       { n += length($0) }
       END { print "@SQ\tSN:" name "\tLN:" n; print "r\t0\t" name "\t1\t1\t1M\t*\t0\t0\t*\t*" }' \
    sim/transcripts.fa > lengths.sam
  "$talvo_hits" --fragment-length 200 --fragment-sd 30 lengths.sam 2> /dev/null |
    grep '^@TranscriptMetaData' | LC_ALL=C sort > lengths.expected
  rm lengths.sam  # the run leaves no alignment file
  [ "$(wc -l < lengths.expected)" -eq "$(grep -c '^>' sim/transcripts.fa)" ] ||
    fail "no effective lengths to compare with"
  for sample in single paired plain_paired; do
    gzip -dc "results/hits/$sample.hits.gz" | grep '^@TranscriptMetaData' | LC_ALL=C sort |
      cmp -s - lengths.expected || fail "$sample: the hits file has not the fragment keys' lengths"
  done
}

for mapper in salmon bowtie2; do
  options="" fragments=""
  # salmon's run gives the fragment lengths, bowtie2's none.
  [ $mapper = salmon ] && fragments=$'fragment_length: 200\nfragment_sd: 30'
  # Each word of the options reaches the mapper as it is: bowtie2 writes its metrics file.
  [ $mapper = bowtie2 ] && options="--met-file \\\"metrics of 's' \$(touch PWNED3).txt\\\" --met 1"
  cat > config.yaml << CONFIG
$(mapped_reads_config $mapper)
mapper_options: "$options"
$fragments
talvo: $work/noting-talvo
talvo_hits: $work/noting-talvo_hits
talvo_export: $talvo_export
CONFIG
  rm -f spans
  run_workflow $mapper.log
  check_run
  [ $mapper = bowtie2 ] || check_fragment_lengths
  [ $mapper = salmon ] || [ -f "metrics of 's' \$(touch PWNED3).txt" ] ||
    fail "bowtie2 did not get the options word by word"
  mv results results_$mapper
done

# A mapping job that fails: the run stops with the message expected ($2, a grep pattern) and
# leaves no hits file. $1: the sample sheet's line; then config keys.
mapping_fails() {
  rm -rf failed
  printf 'sample\tinput\tinput2\n%s\n' "$1" > failing.tsv
  if snakemake -s workflow/Snakefile --configfile config.yaml --config samples=failing.tsv \
    output=failed mapper=salmon mapper_options= "${@:3}" --cores 2 > failing.log 2>&1; then
    fail "mapped: '$1' ${*:3}"
  fi
  grep -q -- "$2" failing.log || { cat failing.log; fail "no message '$2' for '$1' ${*:3}"; }
  [ -z "$(find failed/hits -type f 2> /dev/null)" ] ||
    fail "a hits file was left: $(find failed/hits -type f)"
}
head -c 100000 sim/single.fq.gz > cut.fq.gz
printf 'x\ty\n' > unknown-genes.tsv
# A FASTQ cut short, named with its sample.
mapping_fails "$(printf 'cut\tcut.fq.gz')" \
  "sample 'cut': reading cut.fq.gz failed.*unexpected end of file"
# FASTQ files that end within a record, plain and gzipped whole: the mappers take them for
# shorter files without a word.
gzip -dc sim/single.fq.gz > whole.fq
head -c 50000 whole.fq > cut-record.fq
head -n 4002 whole.fq | gzip > cut-line.fq.gz
mapping_fails "$(printf 'cut_record\tcut-record.fq')" \
  "sample 'cut_record': cut-record.fq ends within a record (.* lines and part of one, not four"
mapping_fails "$(printf 'cut_line\tcut-line.fq.gz')" \
  "sample 'cut_line': cut-line.fq.gz ends within a record (4002 lines, not four per read)"
# Mate files of different read counts, through each mapper: the counts, not a broken pipe.
gzip -dc sim/paired_2.fq.gz > whole.fq
head -n 8000 whole.fq > short_2.fq
for mapper in salmon bowtie2; do
  mapping_fails "$(printf 'short\tsim/paired_1.fq.gz\tshort_2.fq')" \
    "sample 'short': the mate files hold different numbers of reads: sim/paired_1.fq.gz 4000, \
short_2.fq 2000" mapper=$mapper
  ! grep -q "signal 13" failing.log || { cat failing.log; fail "$mapper: a broken pipe shown"; }
done
# talvo-hits refuses the gene map: its message, not the mapper's broken pipe.
mapping_fails "$(printf 'genes\tsim/single.fq.gz')" \
  "sample 'genes': talvo-hits failed.*unknown-genes.tsv: neither of its first two columns" \
  gene_map=unknown-genes.tsv
! grep -q "sample 'genes': salmon failed" failing.log ||
  fail "salmon blamed for talvo-hits' failure"

# A missing mate file stops the run before any job, naming the file and the sample.
printf 'sample\tinput\tinput2\nlost\tsim/single.fq.gz\tlost_2.fq.gz\n' > lost.tsv
if snakemake -s workflow/Snakefile --configfile config.yaml --config samples=lost.tsv \
  output=lost_results --cores 2 > lost.log 2>&1; then
  fail "a sample without its mate file was mapped"
fi
grep -q "lost_2.fq.gz" lost.log && grep -q "sample=lost" lost.log ||
  { cat lost.log; fail "no message naming the missing mate file and its sample"; }
[ ! -e lost_results ] || fail "jobs ran for a sample without its mate file"
echo "mapping: salmon and bowtie2 on single, paired and plain paired reads;" \
  "cut-short and missing FASTQ refused"
