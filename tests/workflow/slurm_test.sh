#!/usr/bin/env bash
# Runs the workflow through workflow/profiles/slurm on a real one-node Slurm cluster that it
# starts itself: munged, slurmctld and slurmd from Debian's packages, with private state
# folders, sockets and ports and a minimal slurm.conf (this machine's CPUs and memory, one
# default partition, no accounting, process tracking without cgroups), on three samples made
# from the bundled example and one of paired-end FASTQ reads that salmon maps. Checks the tables,
# that every talvo job and the mapping job ran as Slurm jobs with the CPUs they asked for, and
# that a rerun submits nothing. Every daemon and job it started is stopped on success, failure
# or a signal.
#
# Runs where CI is "true" and as root, or when TALVO_TEST_SLURM=1 (make test-slurm); otherwise
# it exits with 77, which ctest reports as skipped.
# Arguments: source folder, then the talvo, talvo-hits and talvo-export executables.
set -euo pipefail

source_dir=$1 talvo=$2 talvo_hits=$3 talvo_export=$4
source "$source_dir/tests/workflow/common.sh"

if [ "${CI:-}" != true ] && [ "${TALVO_TEST_SLURM:-}" != 1 ]; then
  echo "skipped: runs where CI=true, or with TALVO_TEST_SLURM=1 (make test-slurm, which" \
    "installs munge, slurmctld and slurmd); it starts them as root"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && fail "the Slurm test must run as root in CI"
  echo "skipped: starting munge, slurmctld and slurmd needs root"
  exit 77
fi
# scripts/install-deps.sh installs them in CI (and with --slurm, as make test-slurm runs it).
need_programs munged slurmctld slurmd sbatch
command -v snakemake > /dev/null || fail "snakemake is not installed (Debian package snakemake)"
need_programs salmon

work=$(mktemp -d "${TMPDIR:-/tmp}/talvo-slurm-XXXXXX")
chmod 755 "$work"
export SLURM_CONF=$work/etc/slurm.conf
export USER=${USER:-$(id -un)}  # Snakemake's Slurm support reads it
pids=$work/pids  # of the daemons and commands started here, one a line

# Cancels the cluster's jobs, stops every process named in $pids (TERM, then KILL after 10 s)
# and removes the folder. Run on exit, and by a watchdog when this script is killed outright.
stop_everything() {
  local pid waited
  if [ -f "$SLURM_CONF" ] && [ -s "$pids" ]; then
    timeout 20 scancel --full --quiet --user "$USER" 2> /dev/null || true
    for waited in $(seq 20); do
      [ -z "$(timeout 10 squeue --noheader 2> /dev/null)" ] && break
      sleep 1
    done
  fi
  [ -f "$pids" ] || return 0
  while read -r pid; do kill -TERM "$pid" 2> /dev/null || true; done < "$pids"
  while read -r pid; do
    for waited in $(seq 50); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.2
    done
    kill -KILL "$pid" 2> /dev/null || true
  done < "$pids"
  rm -rf "$work"
}
on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_everything
  exit $status
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP
: > "$pids"
# The watchdog: its own session, so that it outlives a kill of this script's process group.
setsid bash -c "$(declare -f stop_everything)
  pids='$pids' work='$work' USER='$USER' SLURM_CONF='$SLURM_CONF'
  trap '' INT TERM HUP
  while kill -0 $$ 2> /dev/null; do sleep 2; done
  stop_everything" > /dev/null 2>&1 < /dev/null &

# Starts a daemon or a long command in the background and notes its process id.
start() {
  "$@" &
  echo $! >> "$pids"
}

# Runs a command of at most $1 seconds in the background and waits for it, so that a signal to
# this script is handled at once.
bounded() {
  local seconds=$1
  shift
  start timeout "$seconds" "$@"
  wait $!
}

# Fails with the log of a daemon that does not come up.
daemon_failed() {
  echo "--- $2" >&2
  cat "$2" >&2 2> /dev/null || echo "(no log)" >&2
  fail "$1 did not start"
}

# Waits up to 30 s for a command to succeed.
wait_for() {
  local tries
  for tries in $(seq 60); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$work"/{etc,munge,state,spool,log,run}
chmod 700 "$work/munge"

# munge: a fresh key and a private socket.
mungekey --create --keyfile="$work/munge/munge.key" > /dev/null
start munged --foreground --force --socket="$work/munge/socket" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
  --seed-file="$work/munge/seed" > "$work/log/munged.out" 2>&1
wait_for test -S "$work/munge/socket" || daemon_failed munged "$work/log/munged.log"

# slurm.conf: this machine as the one node, with the CPUs and memory that slurmd finds.
host=$(hostname -s)
node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*//')
cat > "$SLURM_CONF" << CONF
ClusterName=talvotest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
MinJobAge=3600
SlurmdTimeout=60
NodeName=$host NodeAddr=127.0.0.1$node State=UNKNOWN
PartitionName=talvo Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<< "$node")

start slurmctld -D -i -f "$SLURM_CONF" > "$work/log/slurmctld.out" 2>&1
wait_for scontrol ping || daemon_failed slurmctld "$work/log/slurmctld.log"
start slurmd -D -f "$SLURM_CONF" > "$work/log/slurmd.out" 2>&1
node_idle() { sinfo --noheader --nodes "$host" -o %t | grep -qx idle; }
wait_for node_idle || daemon_failed slurmd "$work/log/slurmd.log"

# The workflow, its samples, and a talvo that notes its Slurm job and threads before it runs.
mkdir "$work/project"
cd "$work/project"
make_three_samples
three_sample_sheet
# S4: simulated pairs, mapped to the transcripts of both catalogues.
simulate_reads sim
cat sim/transcripts.fa >> transcripts.fa
cat sim/genes.tsv >> genes.tsv
sed -i '1s/$/\tinput2/' samples.tsv
printf 'S4\tsim/paired_1.fq.gz\tsim/paired_2.fq.gz\n' >> samples.tsv
cat > talvo-noting << NOTE
#!/bin/sh
echo "\$SLURM_JOB_ID \$OMP_NUM_THREADS \$SLURM_CPUS_PER_TASK" >> "$work/project/talvo-jobs"
exec "$talvo" "\$@"
NOTE
chmod +x talvo-noting
cat > config.yaml << CONFIG
samples: samples.tsv
transcripts: transcripts.fa
gene_map: genes.tsv
output: results
talvo: $work/project/talvo-noting
talvo_hits: $talvo_hits
talvo_export: $talvo_export
CONFIG

# The shipped profile, with the thread counts the node can give.
threads=$((cpus < 2 ? cpus : 2))
run=(snakemake -s "$source_dir/workflow/Snakefile" --configfile config.yaml
  --profile "$source_dir/workflow/profiles/slurm"
  --set-threads talvo=$threads talvo_hits=1 mapper_index=1 map_reads=$threads)
bounded 600 "${run[@]}" > run.log 2>&1 || {
  cat run.log .snakemake/slurm_logs/*/*.log "$work/log/slurmctld.log" 2> /dev/null | tail -n 200
  fail "the workflow failed on Slurm"
}

grep '^>' sim/transcripts.fa | sed 's/^>/@TranscriptMetaData /' > sim.ids
expect_ids s2.hits sim.ids
cut -f 2 sim/genes.tsv >> genes.expected
LC_ALL=C sort -u -o genes.expected genes.expected
check_matrices S1 S2 S3 S4

# Each talvo run: its own Slurm job, which Slurm's record shows with the CPUs per task that the
# rule asked for, and OMP_NUM_THREADS the same.
[ "$(wc -l < talvo-jobs)" -eq 4 ] || fail "talvo ran $(wc -l < talvo-jobs) times, not 4"
[ "$(cut -d ' ' -f 1 talvo-jobs | sort -u | grep -c '^[0-9][0-9]*$')" -eq 4 ] ||
  fail "the talvo runs were not four Slurm jobs: $(tr '\n' ';' < talvo-jobs)"
while read -r job omp per_task; do
  record=$(scontrol show job "$job") || fail "Slurm has no record of job $job"
  grep -q "JobState=COMPLETED" <<< "$record" || fail "job $job: $(grep -o 'JobState=[A-Z]*' <<< "$record")"
  grep -q "CPUs/Task=$threads " <<< "$record" || fail "job $job: not $threads CPUs per task"
  [ "$omp" = "$threads" ] && [ "$per_task" = "$threads" ] ||
    fail "job $job: OMP_NUM_THREADS=$omp, SLURM_CPUS_PER_TASK=$per_task, not $threads"
done < talvo-jobs
# The mapping job: its own Slurm job with the CPUs that map_reads asked for.
job=$(sed -n 's/.*has been submitted with SLURM jobid \([0-9]*\) .*rule_map_reads.*/\1/p' run.log)
[ -n "$job" ] || fail "no Slurm job for the mapping: $(grep 'has been submitted' run.log)"
record=$(scontrol show job "$job") || fail "Slurm has no record of the mapping job $job"
grep -q "JobState=COMPLETED" <<< "$record" || fail "mapping job $job did not complete"
grep -q "CPUs/Task=$threads " <<< "$record" || fail "mapping job $job: not $threads CPUs per task"
submitted=$(grep -c "has been submitted with SLURM jobid" run.log)
[ "$submitted" -eq 11 ] ||
  fail "$submitted Slurm jobs submitted, not 11 (a conversion, an index, a mapping," \
    "four talvo, four exports)"

# A second run submits nothing.
bounded 300 "${run[@]}" > rerun.log 2>&1 || { cat rerun.log; fail "the rerun failed"; }
grep -q "Nothing to be done" rerun.log || { cat rerun.log; fail "the rerun had jobs to run"; }
! grep -q "has been submitted" rerun.log || fail "the rerun submitted jobs"
echo "slurm: 4 samples, 11 Slurm jobs, talvo and the mapping on $threads CPUs per job," \
  "nothing resubmitted"
