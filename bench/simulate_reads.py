#!/usr/bin/python3
"""Simulated RNA-seq reads with a known truth, for the tests and the reads-to-tables bench.

Writes into OUTDIR:
  transcripts.fa      the transcriptome: genes of shared exons, so that reads hit several
                      isoforms; isoforms made of the same exons have identical sequences
  genes.tsv           transcript id, gene id (tab-separated, no header)
  single.fq.gz        single-end reads (--layout single or both)
  paired_1.fq.gz, paired_2.fq.gz   the two mates of paired-end fragments (paired or both)
  truth_single.tsv, truth_paired.tsv   transcript_id, length, reads: fragments drawn per
                      transcript, with a header line
  fragments_single.tsv, fragments_paired.tsv   mean, sd and count of the fragment lengths
                      drawn (after clipping), with a header line

Fragments are drawn with probability proportional to abundance times the transcript's effective
length, their lengths from a normal distribution (clipped to the transcript), and either strand.
Reads are READ_LENGTH bases with substitution errors at --error-rate. Everything follows from
--seed, so the same call writes the same files.

Usage: bench/simulate_reads.py SIZE OUTDIR [--layout single|paired|both] [--seed N]
                               [--fragment-mean M] [--fragment-sd SD]
SIZE: tiny (60 transcripts, 4k fragments), small (2k, 500k), medium (20k, 5M)
"""

import argparse
import gzip
import os
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(f"{os.path.basename(sys.argv[0])} needs numpy (Debian: python3-numpy); "
             f"run it with an interpreter that has it, e.g. /usr/bin/python3 {sys.argv[0]} ...")

SIZES = {"tiny": (60, 4_000), "small": (2_000, 500_000), "medium": (20_000, 5_000_000)}
READ_LENGTH = 100
FRAGMENT_MEAN = 200
FRAGMENT_SD = 30
CHUNK = 250_000  # fragments per block written
BASES = np.frombuffer(b"ACGT", dtype=np.uint8)
COMPLEMENT = np.zeros(256, dtype=np.uint8)
COMPLEMENT[BASES] = np.frombuffer(b"TGCA", dtype=np.uint8)


def make_transcriptome(rng, n_transcripts):
    """Genes of 2-8 exons; each isoform a subset of its gene's exons, at least READ_LENGTH + 50 long."""
    sequences, genes = [], []
    gene = 0
    while len(sequences) < n_transcripts:
        gene += 1
        exons = [rng.integers(0, 4, size=rng.integers(60, 600)) for _ in range(rng.integers(2, 9))]
        for _ in range(rng.integers(1, 5)):
            keep = rng.random(len(exons)) < 0.7
            parts = [e for e, k in zip(exons, keep) if k] or [exons[0]]
            seq = np.concatenate(parts)
            if len(seq) < READ_LENGTH + 50:
                seq = np.concatenate(exons)
            if len(sequences) < n_transcripts:
                sequences.append(BASES[seq])
                genes.append(f"G{gene:05d}")
    return sequences, genes


def build_transcriptome(rng, n_transcripts):
    """Ids, sequences, genes, lengths, and every sequence end to end (`genome`) with the offset
    of each transcript in it."""
    sequences, genes = make_transcriptome(rng, n_transcripts)
    ids = [f"T{i + 1:05d}" for i in range(n_transcripts)]
    lengths = np.array([len(s) for s in sequences], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    return ids, sequences, genes, lengths, offsets, np.concatenate(sequences)


def write_transcriptome(outdir, ids, sequences, genes):
    with open(os.path.join(outdir, "transcripts.fa"), "wb") as fa:
        for tid, seq in zip(ids, sequences):
            fa.write(b">" + tid.encode() + b"\n")
            for i in range(0, len(seq), 70):
                fa.write(seq[i : i + 70].tobytes() + b"\n")
    with open(os.path.join(outdir, "genes.tsv"), "w") as tsv:
        for tid, gid in zip(ids, genes):
            tsv.write(f"{tid}\t{gid}\n")


def draw_abundance(rng, n_transcripts):
    """Relative abundances: log-normal, a tenth of the transcripts not expressed at all."""
    abundance = rng.lognormal(mean=0.0, sigma=1.5, size=n_transcripts)
    abundance[rng.random(n_transcripts) < 0.1] = 0.0
    return abundance


def effective_lengths(lengths, fragment_mean=FRAGMENT_MEAN):
    return np.maximum(lengths - fragment_mean + 1, 1)


def place_fragments(rng, lengths, transcript, fragment_mean=FRAGMENT_MEAN,
                    fragment_sd=FRAGMENT_SD):
    """Start and length of a fragment on each of the transcripts given."""
    n_fragments = transcript.size
    size = np.rint(rng.normal(fragment_mean, fragment_sd, size=n_fragments)).astype(np.int64)
    size = np.clip(size, READ_LENGTH, lengths[transcript])
    start = (rng.random(n_fragments) * (lengths[transcript] - size + 1)).astype(np.int64)
    return start, size


def draw_fragments(rng, lengths, n_fragments, fragment_mean=FRAGMENT_MEAN,
                   fragment_sd=FRAGMENT_SD):
    """Transcript, start and length of each fragment, and the fragments per transcript."""
    abundance = draw_abundance(rng, len(lengths))
    weight = abundance * effective_lengths(lengths, fragment_mean)
    transcript = rng.choice(len(lengths), size=n_fragments, p=weight / weight.sum())
    start, size = place_fragments(rng, lengths, transcript, fragment_mean, fragment_sd)
    return transcript, start, size, np.bincount(transcript, minlength=len(lengths))


def read_bases(genome, offsets, positions, reverse):
    """READ_LENGTH bases from each position; reverse-complemented where `reverse` is set."""
    index = (offsets[:, None] + positions[:, None]) + np.arange(READ_LENGTH)[None, :]
    bases = genome[index]
    flipped = COMPLEMENT[bases[reverse, ::-1]]
    bases[reverse] = flipped
    return bases


def add_errors(rng, bases, rate):
    hit = rng.random(bases.shape) < rate
    codes = np.searchsorted(BASES, bases[hit])
    bases[hit] = BASES[(codes + rng.integers(1, 4, size=codes.size)) % 4]


def fastq_block(first, bases):
    """Fixed-width FASTQ records '@r000000001' ... built as one byte matrix."""
    n = bases.shape[0]
    digits = 9
    name = np.zeros((n, digits), dtype=np.uint8)
    number = np.arange(first, first + n, dtype=np.int64)
    for d in range(digits - 1, -1, -1):
        name[:, d] = ord("0") + number % 10
        number //= 10
    column = lambda text: np.tile(np.frombuffer(text, dtype=np.uint8), (n, 1))
    record = np.hstack([column(b"@r"), name, column(b"\n"), bases, column(b"\n+\n"),
                        np.full((n, READ_LENGTH), ord("I"), dtype=np.uint8), column(b"\n")])
    return record.tobytes()


def write_fastq(rng, paths, genome, offsets, transcript, start, size, error_rate):
    """The reads of the fragments given: one path for single-end reads (the fragment's first
    mate), two for paired-end; a path ending in .gz is gzip-compressed."""
    def open_out(path):
        if path.endswith(".gz"):
            return gzip.open(path, "wb", compresslevel=1)
        return open(path, "wb")

    outs = [open_out(path) for path in paths]
    layout = "single" if len(paths) == 1 else "paired"
    n_fragments = transcript.size
    for first in range(0, n_fragments, CHUNK):
        part = slice(first, min(first + CHUNK, n_fragments))
        t, s, f = transcript[part], start[part], size[part]
        minus = rng.random(t.size) < 0.5
        # The mate read from the fragment's start, and the one read back from its end.
        head = read_bases(genome, offsets[t], s, np.zeros(t.size, dtype=bool))
        tail = read_bases(genome, offsets[t], s + f - READ_LENGTH, np.ones(t.size, dtype=bool))
        mate1 = np.where(minus[:, None], tail, head)
        mates = [mate1] if layout == "single" else [mate1, np.where(minus[:, None], head, tail)]
        for out, bases in zip(outs, mates):
            add_errors(rng, bases, error_rate)
            out.write(fastq_block(first + 1, bases))
    for out in outs:
        out.close()


def write_reads(rng, outdir, layout, genome, offsets, lengths, ids, n_fragments, error_rate,
                fragment_mean=FRAGMENT_MEAN, fragment_sd=FRAGMENT_SD):
    transcript, start, size, truth = draw_fragments(rng, lengths, n_fragments, fragment_mean,
                                                    fragment_sd)
    names = ["single.fq.gz"] if layout == "single" else ["paired_1.fq.gz", "paired_2.fq.gz"]
    write_fastq(rng, [os.path.join(outdir, n) for n in names], genome, offsets, transcript, start,
                size, error_rate)
    with open(os.path.join(outdir, f"truth_{layout}.tsv"), "w") as tsv:
        tsv.write("transcript_id\tlength\treads\n")
        for tid, length, reads in zip(ids, lengths, truth):
            tsv.write(f"{tid}\t{length}\t{reads}\n")
    with open(os.path.join(outdir, f"fragments_{layout}.tsv"), "w") as tsv:
        tsv.write(f"mean\tsd\tcount\n{size.mean():.4f}\t{size.std():.4f}\t{size.size}\n")


def main(argv):
    parser = argparse.ArgumentParser(description="Simulated RNA-seq reads with a known truth.")
    parser.add_argument("size", choices=sorted(SIZES))
    parser.add_argument("outdir")
    parser.add_argument("--layout", choices=["single", "paired", "both"], default="both")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--error-rate", type=float, default=0.005)
    parser.add_argument("--fragment-mean", type=float, default=FRAGMENT_MEAN)
    parser.add_argument("--fragment-sd", type=float, default=FRAGMENT_SD)
    args = parser.parse_args(argv)
    n_transcripts, n_fragments = SIZES[args.size]
    os.makedirs(args.outdir, exist_ok=True)

    rng = np.random.default_rng(args.seed)
    ids, sequences, genes, lengths, offsets, genome = build_transcriptome(rng, n_transcripts)
    write_transcriptome(args.outdir, ids, sequences, genes)
    layouts = ["single", "paired"] if args.layout == "both" else [args.layout]
    for layout in layouts:
        write_reads(rng, args.outdir, layout, genome, offsets, lengths, ids, n_fragments,
                    args.error_rate, args.fragment_mean, args.fragment_sd)


if __name__ == "__main__":
    main(sys.argv[1:])
