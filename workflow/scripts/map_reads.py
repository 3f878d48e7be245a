"""Maps one sample's FASTQ reads to the transcripts and streams the alignments into talvo-hits,
which writes the gzipped hits file. Run by the workflow's map_reads rule.

Every program gets its arguments as a list of words, so no name or option ever meets a shell.
Each FASTQ file reaches the mapper through a pipe: `gzip -dc` for a .gz file, which reads the
gzip stream to its end and fails on one that is cut short or damaged (the mappers themselves
take a cut-short file for a short one), `cat` otherwise, and then through a relay that counts
its lines: a file that ends within a four-line record, or mate files of different read counts,
fail the job naming the files (the mappers stop at the shorter mate file without a word, or die
of a broken pipe). The run fails when any of the programs fails, as a shell pipe with pipefail
would, and then leaves no hits file.

The counts of the reads as the mapper read them (salmon: num_processed and num_mapped of the
meta_info.json in its quantification folder; bowtie2: the summary it writes on standard error)
join talvo-hits' own in the stats file as mapper_reads, mapper_reads_mapped and
mapper_percent_mapped: salmon's mapping stream leaves out the reads it could not map, so
talvo-hits alone would count every read as mapped. salmon's own quantification files go to a
temporary folder that is removed; what the report reads of them (keep_mapper_logs) is kept
first.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

# Bytes moved per read of a FASTQ stream.
CHUNK = 1 << 20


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
    # --reorder: the alignments in the order of the reads whatever the threads.
    return [aligner, "-x", f"{index}/index", *layout, "-k", "200", "-p", str(threads),
            "--reorder", *options]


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


class Relay(threading.Thread):
    """Copies a FASTQ stream into the mapper's pipe and counts its lines. A mapper that stops
    reading early (at the end of the shorter mate file) closes the pipe: the relay reads on to
    the end, counting, so that the files can be compared."""

    def __init__(self, source, sink):
        super().__init__(daemon=True)
        self.source, self.sink = source, sink
        self.lines, self.size, self.last = 0, 0, b"\n"

    def run(self):
        sink = self.sink
        try:
            while chunk := os.read(self.source, CHUNK):
                self.lines += chunk.count(b"\n")
                self.size += len(chunk)
                self.last = chunk[-1:]
                view = memoryview(chunk)
                while sink is not None and view:
                    try:
                        view = view[os.write(sink, view) :]
                    except BrokenPipeError:
                        os.close(sink)
                        sink = None
        finally:
            if sink is not None:
                os.close(sink)
            os.close(self.source)

    def whole_records(self):
        """Whether the stream ends with the last line of a four-line record."""
        return self.size == 0 or (self.last == b"\n" and self.lines % 4 == 0)


def read_count_problems(sample, reads, relays):
    """The messages on FASTQ files cut within a record, or mates of different read counts."""
    problems = [
        f"map_reads: sample '{sample}': {path} ends within a record ({relay.lines} lines"
        + ("" if relay.last == b"\n" else " and part of one")
        + ", not four per read): is it cut short?"
        for path, relay in zip(reads, relays)
        if not relay.whole_records()
    ]
    if not problems and len(relays) == 2 and relays[0].lines != relays[1].lines:
        problems.append(
            f"map_reads: sample '{sample}': the mate files hold different numbers of reads: "
            f"{reads[0]} {relays[0].lines // 4}, {reads[1]} {relays[1].lines // 4}"
        )
    return problems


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
    """Runs readers | relays | mapper | talvo-hits and returns the messages of what failed, the
    reads' own faults first; mapper_words(streams) gives the mapper's words for the pipes."""
    stages, readers, relays, fds = [], [], [], []
    for number, path in enumerate(reads):
        message_path = os.path.join(work, f"reader{number}.log")
        with open(message_path, "wb") as messages:
            readers.append(start_reader(sample, path, messages))
        stages.append((f"reading {path}", readers[-1], message_path))
        source, sink = os.pipe()
        relays.append(Relay(os.dup(readers[-1].stdout.fileno()), sink))
        readers[-1].stdout.close()
        fds.append(source)
    mapper_words = mapper_words([f"/dev/fd/{fd}" for fd in fds])
    with open(mapper_log, "wb") as log:
        mapper = start(sample, mapper_words, stdout=subprocess.PIPE, stderr=log, pass_fds=fds)
    for fd in fds:
        os.close(fd)  # the mapper holds the only reading ends now
    for relay in relays:
        relay.start()
    with open(hits_log, "wb") as log:
        # talvo-hits' sorted runs, beyond its --sort-memory, go to the job's temporary folder.
        hits = start(sample, hits_words, stdin=mapper.stdout, stderr=log,
                     env=dict(os.environ, TMPDIR=work))
    mapper.stdout.close()
    for process in [hits, mapper, *readers]:
        process.wait()
    for relay in relays:
        relay.join()
    stages += [(mapper_words[0], mapper, mapper_log), ("talvo-hits", hits, hits_log)]
    return read_count_problems(sample, reads, relays) + failures(sample, stages)


def salmon_counts(quant_dir):
    """(reads, reads mapped) of salmon's meta_info.json, or None."""
    try:
        with open(os.path.join(quant_dir, "aux_info", "meta_info.json")) as info:
            meta = json.load(info)
        return int(meta["num_processed"]), int(meta["num_mapped"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def bowtie2_counts(log_path):
    """(reads, reads mapped) of bowtie2's summary, or None. A pair counts as one read, mapped
    when it aligned as a pair (concordantly or discordantly): talvo-hits leaves out pairs of
    which one mate alone aligned."""
    try:
        with open(log_path, errors="replace") as log:
            summary = log.read()
    except OSError:
        return None

    def count(pattern):
        found = re.findall(r"^\s*(\d+) (?:\([\d.]+%\) )?" + pattern, summary, re.MULTILINE)
        return int(found[-1]) if found else None

    reads = count(r"reads; of these:")
    if reads is None:
        return None
    if count(r"were paired; of these:"):
        parts = ["aligned concordantly exactly 1 time", "aligned concordantly >1 times",
                 "aligned discordantly 1 time"]
    else:
        parts = ["aligned exactly 1 time", "aligned >1 times"]
    found = [count(part) for part in parts]
    return reads, sum(n or 0 for n in found)


def add_mapper_counts(stats_path, mapper, counts):
    """Adds the mapper's counts to talvo-hits' stats file, replacing it whole."""
    with open(stats_path) as stats_file:
        stats = json.load(stats_file)
    reads, mapped = counts
    stats["mapper"] = mapper
    stats["mapper_reads"] = reads
    stats["mapper_reads_mapped"] = mapped
    stats["mapper_percent_mapped"] = round(100.0 * mapped / reads, 4) if reads else 0.0
    with open(stats_path + ".tmp", "w") as out:
        json.dump(stats, out, indent=2)
        out.write("\n")
    os.replace(stats_path + ".tmp", stats_path)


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
        snakemake.threads, snakemake.config["talvo_hits_threads"]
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
            if params.mapper == "salmon":
                counts = salmon_counts(os.path.join(work, "quant"))
            else:
                counts = bowtie2_counts(snakemake.log.mapper)
            if counts is None:
                problems = [f"map_reads: sample '{sample}': {params.mapper} left no read counts"]
            else:
                add_mapper_counts(snakemake.output.stats, params.mapper, counts)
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
