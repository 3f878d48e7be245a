# Shared by the workflow tests: a work folder, small samples made from the bundled example, and
# the checks of the matrices. Sourced after setting source_dir (the source folder).

demo=$source_dir/examples/demo.hits

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Makes a temporary folder named after $1, removed on exit, the current folder.
make_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
}

# make_work_folder for the workflow tests, which need snakemake.
enter_work_folder() {
  command -v snakemake > /dev/null || fail "snakemake is not installed (Debian package snakemake)"
  make_work_folder "$1"
}

# Skips the test (status 77) for want of $1, what it needs; where CI is "true" it fails.
missing() {
  [ "${CI:-}" = true ] && fail "not installed: $1 (scripts/install-deps.sh installs it)"
  echo "skipped: needs $1 (Debian packages, installed by scripts/install-deps.sh)"
  exit 77
}

# Skips (or fails in CI) when a program named is not on PATH.
need_programs() {
  local program
  for program in "$@"; do command -v "$program" > /dev/null || missing "$program"; done
}

# Skips (or fails in CI) without numpy, which bench/simulate_reads.py needs.
need_numpy() {
  /usr/bin/python3 -c 'import numpy' 2> /dev/null || missing "numpy (python3-numpy)"
}

# Simulated reads in the folder $1 (bench/simulate_reads.py tiny, seed 1): transcripts.fa,
# genes.tsv, single.fq.gz, paired_1.fq.gz, paired_2.fq.gz and the truth tables, 4000 fragments.
simulate_reads() {
  need_numpy
  /usr/bin/python3 "$source_dir/bench/simulate_reads.py" tiny "$1" > /dev/null
}

# Runs the workflow of the source folder's copy in the current folder on config.yaml with two
# cores, its output in $1; shows the log and fails when the workflow fails.
run_workflow() {
  snakemake -s workflow/Snakefile --configfile config.yaml --cores 2 > "$1" 2>&1 ||
    { cat "$1"; fail "the workflow failed"; }
}

# The configuration lines of one thread each that map the reads of sim/ (simulate_reads) of the
# sheet samples.tsv with the mapper $1, into results.
mapped_reads_config() {
  printf 'samples: samples.tsv\ntranscripts: sim/transcripts.fa\ngene_map: sim/genes.tsv\n'
  printf 'output: results\nthreads: 1\ntalvo_hits_threads: 1\nmapper: %s\nmapper_threads: 1\n' "$1"
}

# The configuration lines that name the programs under test.
program_config() {
  printf 'talvo: %s\ntalvo_hits: %s\ntalvo_export: %s\n' "$talvo" "$talvo_hits" "$talvo_export"
}

# Three samples in the current folder: s1.hits (the example), s2.hits (its first 900 reads, with
# one more transcript in its header that the others lack) and s3.sam (its other reads as
# alignments, one record per transcript of a read, the first primary and the others secondary),
# with the gene map genes.tsv and the transcriptome transcripts.fa that talvo-hits needs.
make_three_samples() {
  cp "$demo" s1.hits
  { echo "@TranscriptMetaData ENST0000.9 500 true"; awk '/^>/ { n++ } n <= 900' "$demo"; } > s2.hits
  awk 'BEGIN { OFS = "\t" } /^@TranscriptMetaData/ { print "@SQ", "SN:" $2, "LN:" $3 }' "$demo" > s3.sam
  awk 'BEGIN { OFS = "\t" }
       /^@/ { next }
       /^>/ { n++; name = substr($1, 2); k = 0; next }
       n > 900 {
         primary = (k++ == 0)
         print name, (primary ? 0 : 256), $1, 1, 255, "10M", "*", 0, 0,
               (primary ? "ACGTACGTAC" : "*"), (primary ? "IIIIIIIIII" : "*")
       }' "$demo" >> s3.sam
  awk '/^@GeneIsoforms/ { for (i = 3; i <= NF; i++) print $i "\t" $2 }' "$demo" > genes.tsv
  # Sequences of the catalogue's lengths; those of equal length are identical.
  awk '/^@TranscriptMetaData/ {
         s = ""; while (length(s) < $3) s = s "ACGTTGCA"
         print ">" $2; print substr(s, 1, $3)
       }' "$demo" > transcripts.fa
}

# The sample sheet of the three samples, named S1, S2 and S3.
three_sample_sheet() {
  printf 'sample\tinput\nS1\ts1.hits\nS2\ts2.hits\nS3\ts3.sam\n' > samples.tsv
}

# The ids that the matrices must list, in byte-wise order: transcripts.expected, the transcripts
# of the headers of the hits files given, and genes.expected, the genes of the example.
expect_ids() {
  cat -- "$@" | LC_ALL=C awk '/^@TranscriptMetaData/ { print $2 }' | LC_ALL=C sort -u \
    > transcripts.expected
  LC_ALL=C awk '/^@GeneIsoforms/ { print $2 }' "$demo" | LC_ALL=C sort > genes.expected
}

# Checks the six matrices under results/matrices: the header "ID<TAB>SAMPLE..." with the samples
# given, and one row per id of the files transcripts.expected and genes.expected, in that order.
check_matrices() {
  local samples level id value matrix header
  samples=$(printf '\t%s' "$@")
  for level in transcripts genes; do
    id=$([ $level = transcripts ] && echo target_id || echo gene_id)
    for value in est_counts tpm posterior_counts; do
      matrix=results/matrices/$level.$value.tsv
      [ -f "$matrix" ] || fail "$matrix is missing"
      header=$(head -n 1 "$matrix")
      [ "$header" = "$id$samples" ] || fail "$matrix: header '$header'"
      awk -F '\t' -v n=$(($# + 1)) 'NF != n { exit 1 }' "$matrix" ||
        fail "$matrix: a row without $(($# + 1)) fields"
      tail -n +2 "$matrix" | cut -f 1 | cmp -s - $level.expected ||
        fail "$matrix: rows $(tail -n +2 "$matrix" | cut -f 1 | tr '\n' ' ')"
    done
  done
}

# A dry run must find nothing to do. Arguments: the snakemake options of the run.
check_nothing_to_rerun() {
  snakemake "$@" -n > rerun.log 2>&1 || { cat rerun.log; fail "the dry rerun failed"; }
  grep -q "Nothing to be done" rerun.log || { cat rerun.log; fail "a rerun would run jobs"; }
}
