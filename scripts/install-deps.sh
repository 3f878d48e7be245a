#!/usr/bin/env bash
# Installs the Debian packages that talvo's build, tests and benchmarks need, when they are missing.
# As root it installs them with apt-get; otherwise it prints the command to run and stops.
set -euo pipefail

# libisal-dev: fast inflation of gzip hits files (zlib without it); python3-pandas: the test of
# the documented pandas call for reading the tables;
# snakemake: the test of the many-samples workflow; clang, libFuzzer (libclang-rt-dev) and
# clang's OpenMP runtime (libomp-dev): the fuzz target. R with tximport, fishpond (and its
# SummarizedExperiment), jsonlite and readr: the R clients of the exported files, which CI must
# run (about 18 s of apt-get install on a fresh machine; see docs/replicates.md). salmon and bowtie2: the
# workflow's mapping from FASTQ; kallisto and python3-numpy: the reads-to-tables bench and the
# study bench; r-bioc-deseq2: the R examples of docs/replicates.md and the study bench; multiqc:
# the workflow's report, which chromium-headless-shell draws in its test (python3-pil reads the
# screenshot); man-db: the man pages' test. Callers may name more
# packages. munge, slurmctld, slurmd and slurm-client, for the Slurm test of the workflow, come
# with --slurm (make test-slurm), and where CI is "true" (CI runs that test), so that CI installs
# everything in one go, before any build.
slurm=(munge slurmctld slurmd slurm-client)
extra=()
for arg in "$@"; do
  if [ "$arg" = --slurm ]; then extra+=("${slurm[@]}"); else extra+=("$arg"); fi
done
[ "${CI:-}" = true ] && extra+=("${slurm[@]}")
packages=(g++ make cmake pkg-config libgsl-dev libgtest-dev libhts-dev zlib1g-dev libisal-dev
  python3-pandas snakemake clang libclang-rt-dev libomp-dev time strace
  r-base-core r-bioc-tximport r-bioc-fishpond r-bioc-summarizedexperiment r-cran-jsonlite
  r-cran-readr r-bioc-deseq2 salmon bowtie2 kallisto python3-numpy multiqc
  chromium-headless-shell python3-pil man-db ${extra[@]+"${extra[@]}"})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
