#!/usr/bin/python3
"""A simulated differential-expression study: samples in two conditions, with biological
variation between replicates and a known set of changed transcripts.

Writes into OUTDIR:
  transcripts.fa, genes.tsv   the transcriptome of bench/simulate_reads.py (genes of shared exons)
  reads/NAME.fq.gz            one FASTQ per sample (paired-end: reads/NAME_1.fq.gz and
                              reads/NAME_2.fq.gz); .fq without --gzip no
  samples.tsv                 the sample sheet of the workflow: sample, input (input2 for
                              paired-end), condition; paths relative to OUTDIR, so run the
                              workflow there
  truth.tsv                   transcript_id, length, then the fragments drawn per transcript in
                              each sample (one column per sample, in sheet order)
  changed.tsv                 transcript_id, log2_fold_change (second condition over the first),
                              base_mean (expected fragments in the first condition)

The design: the conditions `ctrl` and `treat`, --per-condition samples each (ctrl_1, ...,
treat_1, ...). Every transcript has a base abundance (log-normal, a tenth not expressed, as in
bench/simulate_reads.py). --changed transcripts, drawn among those expected to get at least
--min-changed-mean fragments and whose sequence no other transcript shares (their reads could
not tell them from their twins), change by a fold drawn log-uniformly from --fold-min to
--fold-max, up or down with equal chance, in `treat`. A sample's expected fragments per
transcript are its abundance times its effective length, scaled to --reads in all; the
fragments drawn are negative binomial around that mean m, with variance m + D m^2 for the
dispersion D (--dispersion, default 0.05: replicates vary by about 22 % beyond the Poisson noise
of counting, as biological replicates of an inbred line often do). The library sizes therefore
differ a little between samples. Everything follows from --seed; sample i is drawn from its own
generator, so samples can be written in parallel (--jobs) and come out the same.

Usage: bench/simulate_study.py OUTDIR [--transcripts N] [--reads N] [--layout single|paired]
         [--per-condition K] [--changed N] [--fold-min F] [--fold-max F] [--dispersion D]
         [--seed N] [--gzip yes|no] [--jobs N]
"""

import argparse
import concurrent.futures
import os
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(f"{os.path.basename(sys.argv[0])} needs numpy (Debian: python3-numpy); "
             f"run it with an interpreter that has it, e.g. /usr/bin/python3 {sys.argv[0]} ...")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulate_reads as sim  # noqa: E402 (after the numpy check)

CONDITIONS = ("ctrl", "treat")


def positive(kind):
    def parse(text):
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be positive, not {text}")
        return value

    return parse


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="A simulated two-condition RNA-seq study with known changed transcripts.")
    parser.add_argument("outdir")
    parser.add_argument("--transcripts", type=positive(int), default=20_000)
    parser.add_argument("--reads", type=positive(int), default=5_000_000,
                        help="expected fragments per sample")
    parser.add_argument("--layout", choices=["single", "paired"], default="single")
    parser.add_argument("--per-condition", type=positive(int), default=3)
    parser.add_argument("--changed", type=int, default=200, help="changed transcripts")
    parser.add_argument("--fold-min", type=float, default=2.0)
    parser.add_argument("--fold-max", type=float, default=4.0)
    parser.add_argument("--dispersion", type=float, default=0.05,
                        help="negative binomial dispersion D: variance m + D m^2")
    parser.add_argument("--min-changed-mean", type=float, default=10.0,
                        help="least expected fragments of a changed transcript")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--error-rate", type=float, default=0.005)
    parser.add_argument("--gzip", choices=["yes", "no"], default="yes")
    parser.add_argument("--jobs", type=positive(int), default=1)
    args = parser.parse_args(argv)
    if not 1.0 <= args.fold_min <= args.fold_max:
        parser.error("the folds need 1 <= --fold-min <= --fold-max")
    if args.dispersion < 0:
        parser.error("--dispersion must be 0 or more")
    if args.changed < 0:
        parser.error("--changed must be 0 or more")
    return args


def unique_sequences(sequences):
    """True for every transcript whose sequence no other transcript has."""
    seen = {}
    for seq in sequences:
        key = seq.tobytes()
        seen[key] = seen.get(key, 0) + 1
    return np.array([seen[seq.tobytes()] == 1 for seq in sequences])


def design(rng, args, sequences, lengths):
    """Base abundance, the changed transcripts and their log2 fold changes (treat over ctrl)."""
    abundance = sim.draw_abundance(rng, len(lengths))
    weight = abundance * sim.effective_lengths(lengths)
    base_mean = args.reads * weight / weight.sum()
    candidates = np.flatnonzero((base_mean >= args.min_changed_mean) & unique_sequences(sequences))
    if args.changed > candidates.size:
        sys.exit(f"simulate_study: only {candidates.size} transcripts can change (expected "
                 f"fragments >= {args.min_changed_mean:g}, a sequence of their own), not "
                 f"{args.changed}")
    changed = np.sort(rng.choice(candidates, size=args.changed, replace=False))
    fold = np.exp(rng.uniform(np.log(args.fold_min), np.log(args.fold_max), size=changed.size))
    sign = np.where(rng.random(changed.size) < 0.5, 1.0, -1.0)
    log2_fold = np.zeros(len(lengths))
    log2_fold[changed] = sign * np.log2(fold)
    return abundance, changed, log2_fold, base_mean


def sample_names(args):
    return [(f"{c}_{i + 1}", c) for c in CONDITIONS for i in range(args.per_condition)]


def draw_counts(rng, mean, dispersion):
    """Negative binomial counts with the given means and variance mean + dispersion mean^2."""
    if dispersion == 0:
        return rng.poisson(mean)
    rate = rng.gamma(shape=1.0 / dispersion, scale=mean * dispersion)
    return rng.poisson(rate)


def fastq_paths(args, name):
    suffix = ".fq.gz" if args.gzip == "yes" else ".fq"
    if args.layout == "single":
        return [f"reads/{name}{suffix}"]
    return [f"reads/{name}_1{suffix}", f"reads/{name}_2{suffix}"]


def write_sample(args, number, name, condition, abundance, log2_fold, lengths, offsets, genome):
    """Draws sample `number`'s fragments and writes its reads; returns its true counts."""
    rng = np.random.default_rng([args.seed, 1 + number])
    fold = np.exp2(log2_fold) if condition == CONDITIONS[1] else np.ones(len(lengths))
    weight = abundance * fold * sim.effective_lengths(lengths)
    counts = draw_counts(rng, args.reads * weight / weight.sum(), args.dispersion)
    transcript = np.repeat(np.arange(len(lengths)), counts)
    rng.shuffle(transcript)
    start, size = sim.place_fragments(rng, lengths, transcript)
    paths = [os.path.join(args.outdir, p) for p in fastq_paths(args, name)]
    sim.write_fastq(rng, paths, genome, offsets, transcript, start, size, args.error_rate)
    return counts


def write_table(path, header, rows):
    with open(path, "w") as out:
        out.write("\t".join(header) + "\n")
        for row in rows:
            out.write("\t".join(str(v) for v in row) + "\n")


def main(argv):
    args = parse_args(argv)
    os.makedirs(os.path.join(args.outdir, "reads"), exist_ok=True)
    rng = np.random.default_rng(args.seed)
    ids, sequences, genes, lengths, offsets, genome = sim.build_transcriptome(rng, args.transcripts)
    sim.write_transcriptome(args.outdir, ids, sequences, genes)
    abundance, changed, log2_fold, base_mean = design(rng, args, sequences, lengths)

    samples = sample_names(args)
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(write_sample, args, number, name, condition, abundance, log2_fold,
                               lengths, offsets, genome)
                   for number, (name, condition) in enumerate(samples)]
        counts = [f.result() for f in futures]

    inputs = ["input"] if args.layout == "single" else ["input", "input2"]
    write_table(os.path.join(args.outdir, "samples.tsv"), ["sample", *inputs, "condition"],
                [[name, *fastq_paths(args, name), condition] for name, condition in samples])
    write_table(os.path.join(args.outdir, "truth.tsv"),
                ["transcript_id", "length", *[name for name, _ in samples]],
                [[ids[t], lengths[t], *[c[t] for c in counts]] for t in range(len(ids))])
    write_table(os.path.join(args.outdir, "changed.tsv"),
                ["transcript_id", "log2_fold_change", "base_mean"],
                [[ids[t], f"{log2_fold[t]:.6f}", f"{base_mean[t]:.3f}"] for t in changed])


if __name__ == "__main__":
    main(sys.argv[1:])
