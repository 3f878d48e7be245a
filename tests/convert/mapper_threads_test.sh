#!/usr/bin/env bash
# talvo-hits on real mappers' SAM text (salmon's selective alignment and bowtie2 -k, single- and
# paired-end, tiny simulated reads) writes the same hits file at every thread count: the plain
# line parser and htslib read the mappers' lines alike, and the blocks join where they cut reads
# and pairs. Arguments: source folder, the talvo-hits executable.
set -euo pipefail
source_dir=$1 talvo_hits=$2

# fail, missing, need_programs, make_work_folder and simulate_reads, as the workflow's tests
# have them.
source "$source_dir/tests/workflow/common.sh"
need_programs salmon bowtie2 bowtie2-build

make_work_folder mapper-threads
simulate_reads reads
salmon index -t reads/transcripts.fa -i salmon_index --keepDuplicates -p 2 > index.log 2>&1 ||
  { cat index.log; fail "salmon index failed"; }
bowtie2-build --threads 2 reads/transcripts.fa bowtie2_index > index.log 2>&1 ||
  { cat index.log; fail "bowtie2-build failed"; }

# Each mapper's SAM of the single-end and of the paired-end reads.
salmon quant -i salmon_index -l A -r reads/single.fq.gz -p 2 --skipQuant \
  --writeMappings=salmon_single.sam -o salmon_out > map.log 2>&1 || { cat map.log; fail salmon; }
salmon quant -i salmon_index -l A -1 reads/paired_1.fq.gz -2 reads/paired_2.fq.gz -p 2 \
  --skipQuant --writeMappings=salmon_paired.sam -o salmon_out > map.log 2>&1 ||
  { cat map.log; fail salmon; }
bowtie2 -p 2 -k 20 --no-unal -x bowtie2_index -U reads/single.fq.gz > bowtie2_single.sam \
  2> map.log || { cat map.log; fail bowtie2; }
bowtie2 -p 2 -k 20 --no-unal -x bowtie2_index -1 reads/paired_1.fq.gz -2 reads/paired_2.fq.gz \
  > bowtie2_paired.sam 2> map.log || { cat map.log; fail bowtie2; }

for sam in salmon_single salmon_paired bowtie2_single bowtie2_paired; do
  "$talvo_hits" -o "$sam.hits" "$sam.sam" 2> /dev/null || fail "$sam: talvo-hits -@ 0 failed"
  records=$(grep -c '^>' "$sam.hits")
  [ "$records" -gt 3000 ] || fail "$sam: only $records records"
  for threads in 1 2 4; do
    "$talvo_hits" -@ "$threads" -o threaded.hits "$sam.sam" 2> /dev/null ||
      fail "$sam: talvo-hits -@ $threads failed"
    cmp -s "$sam.hits" threaded.hits || fail "$sam: -@ $threads writes another hits file than -@ 0"
    # Through a pipe, as behind a mapper.
    "$talvo_hits" -@ "$threads" -o threaded.hits < "$sam.sam" 2> /dev/null ||
      fail "$sam: talvo-hits -@ $threads on standard input failed"
    cmp -s "$sam.hits" threaded.hits ||
      fail "$sam: -@ $threads on standard input writes another hits file than -@ 0"
  done
done
echo "mapper threads: salmon's and bowtie2's SAM give the same hits file at -@ 0, 1, 2 and 4"
