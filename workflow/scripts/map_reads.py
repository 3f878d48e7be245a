"""Maps one sample's FASTQ reads to the transcripts and streams the alignments into talvo-hits,
which writes the gzipped hits file. Run by the workflow's map_reads rule.

Every program gets its arguments as a list of words, so no name or option ever meets a shell.
Each FASTQ file reaches the mapper through a pipe: `gzip -dc` for a .gz file, which reads the
gzip stream to its end and fails on one that is cut short or damaged (the mappers themselves
take a cut-short file for a short one), `cat` otherwise. The run fails when any of the
programs fails, as a shell pipe with pipefail would, and then leaves no hits file. salmon's own
quantification files go to a temporary folder that is removed; what the report reads of them
(keep_mapper_logs) is kept first.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile


def mapper_command(mapper, index, reads, max_fragment_length, threads, quant_dir, options):
    """The mapper's words, writing SAM to standard output; reads: one or two file names."""
    if mapper == "salmon":
        layout = ["-r", reads[0]] if len(reads) == 1 else ["-1", reads[0], "-2", reads[1]]
        return ["salmon", "quant", "-i", index, "-l", "A", *layout, "-p", str(threads),
                "--writeMappings=-", "--skipQuant", "-o", quant_dir, *options]
    # bowtie2's aligner itself, as its wrapper script would choose it: the wrapper hands its
    # arguments to a shell.
    large = os.path.exists(f"{index}/index.1.bt2l") and not os.path.exists(f"{index}/index.1.bt2")
    if len(reads) == 1:
        layout = ["-U", reads[0]]
    else:
        layout = ["-1", reads[0], "-2", reads[1], "-X", str(max_fragment_length)]
    aligner = "bowtie2-align-l" if large else "bowtie2-align-s"
    return [aligner, "-x", f"{index}/index", *layout, "-k", "200", "-p", str(threads), *options]


def split_threads(threads, talvo_hits_threads):
    """The job's threads as (mapper, talvo-hits): talvo-hits takes its own, and the mapper at
    least one."""
    hits = max(0, min(talvo_hits_threads, threads - 1))
    return threads - hits, hits


def start(sample, words, **streams):
    """Starts a program; one that cannot be run ends the job with a message."""
    try:
        return subprocess.Popen(words, **streams)
    except OSError as error:
        sys.exit(f"map_reads: sample '{sample}': cannot run {words[0]}: {error.strerror}")


def start_reader(sample, path, message_file):
    """A process that writes the reads of path to its standard output."""
    words = ["gzip", "-dc", "--", path] if path.lower().endswith(".gz") else ["cat", "--", path]
    return start(sample, words, stdout=subprocess.PIPE, stderr=message_file)


def last_lines(path, count=3):
    try:
        with open(path, errors="replace") as log:
            lines = [line.strip() for line in log if line.strip()]
    except OSError:
        return ""
    return " / ".join(lines[-count:])


def failures(sample, stages):
    """One message per program that failed; stages: (description, process, log file). A program
    ended by SIGPIPE only failed because the one it wrote to had, so it counts only alone."""
    failed = [(what, p, log) for what, p, log in stages if p.returncode != 0]
    causes = [f for f in failed if f[1].returncode != -signal.SIGPIPE] or failed
    messages = []
    for what, process, log in causes:
        status = process.returncode
        ended = f"signal {-status}" if status < 0 else f"exit status {status}"
        detail = last_lines(log)
        messages.append(f"map_reads: sample '{sample}': {what} failed ({ended})"
                        + (f": {detail}" if detail else ""))
    return messages


def run_pipeline(sample, reads, mapper_words, hits_words, mapper_log, hits_log, work):
    """Runs readers | mapper | talvo-hits and returns the messages of the programs that failed;
    mapper_words(streams) gives the mapper's words for the readers' pipes."""
    stages, readers = [], []
    for number, path in enumerate(reads):
        message_path = os.path.join(work, f"reader{number}.log")
        with open(message_path, "wb") as messages:
            readers.append(start_reader(sample, path, messages))
        stages.append((f"reading {path}", readers[-1], message_path))
    fds = [r.stdout.fileno() for r in readers]
    mapper_words = mapper_words([f"/dev/fd/{fd}" for fd in fds])
    with open(mapper_log, "wb") as log:
        mapper = start(sample, mapper_words, stdout=subprocess.PIPE, stderr=log, pass_fds=fds)
    for reader in readers:
        reader.stdout.close()  # the mapper holds the only reading end now
    with open(hits_log, "wb") as log:
        hits = start(sample, hits_words, stdin=mapper.stdout, stderr=log)
    mapper.stdout.close()
    for process in [hits, mapper, *readers]:
        process.wait()
    stages += [(mapper_words[0], mapper, mapper_log), ("talvo-hits", hits, hits_log)]
    return failures(sample, stages)


# salmon's files that MultiQC's salmon module reads (meta_info.json, flenDist.txt), and its log.
SALMON_QC_FILES = ["aux_info/meta_info.json", "libParams/flenDist.txt", "logs/salmon_quant.log"]


def keep_mapper_logs(mapper, quant_dir, mapper_log, kept):
    """Keeps what the mapper said of the reads at `kept`: for salmon a folder laid out as its
    quantification folder (MultiQC names the sample after it), for bowtie2 a copy of its
    summary."""
    if mapper != "salmon":
        shutil.copyfile(mapper_log, kept)
        return
    os.makedirs(kept, exist_ok=True)
    for name in SALMON_QC_FILES:
        source = os.path.join(quant_dir, name)
        if os.path.exists(source):
            os.makedirs(os.path.dirname(os.path.join(kept, name)), exist_ok=True)
            shutil.copyfile(source, os.path.join(kept, name))


def main(snakemake):
    sample = snakemake.wildcards.sample
    output = snakemake.output[0]
    mapper_threads, hits_threads = split_threads(
        snakemake.threads, snakemake.params.talvo_hits_threads
    )
    work = tempfile.mkdtemp(prefix="talvo-map-", dir=snakemake.resources.tmpdir)
    try:
        params = snakemake.params

        def mapper_words(streams):
            return mapper_command(params.mapper, params.index, streams,
                                  params.max_fragment_length, mapper_threads,
                                  os.path.join(work, "quant"), params.options)

        hits_words = [snakemake.params.talvo_hits, "-@", str(hits_threads),
                      *snakemake.params.talvo_hits_options, "--stats", snakemake.output.stats,
                      "-o", output, "--", "-"]
        problems = run_pipeline(sample, list(snakemake.input.reads), mapper_words, hits_words,
                                snakemake.log.mapper, snakemake.log.talvo_hits, work)
        if not problems:
            keep_mapper_logs(params.mapper, os.path.join(work, "quant"), snakemake.log.mapper,
                             snakemake.output.mapper_qc)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if problems:
        if os.path.exists(output):
            os.remove(output)
        with open(snakemake.log.mapper, "a") as log:
            log.write("\n".join(problems) + "\n")
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    main(snakemake)  # noqa: F821 (the object that Snakemake's script directive provides)
