#!/usr/bin/python3
"""Spearman correlation and mean absolute relative difference (MARD) of estimated with true reads
per transcript, for the reads bench.

Usage: bench/accuracy.py TRUTH KIND PATH [--lengths HITS] [--run-info JSON]
       bench/accuracy.py --kallisto-bootstraps N FOLDER

Prints the Spearman correlation and the MARD, the mean over transcripts of |x - y| / (x + y) (0
where both are 0). The second form checks that kallisto ran its N bootstraps (its run_info.json
says n_bootstraps N): a kallisto built without HDF5 drops them without a word unless it is
given --plaintext.

TRUTH is a truth_*.tsv of bench/simulate_reads.py (transcript_id, length, reads). KIND and PATH:
  talvo-em, talvo-gibbs  a .talvo table; log_mu_em or log_mu_gibbs (reads per kilobase per
                         million) becomes reads as exp(log_mu) * length * total / 1e9, where the
                         length is the one the hits file held: that of its @TranscriptMetaData
                         line in HITS (a hits file, or its header alone, plain or gzip), else
                         the transcript's length, and total the "reads" of talvo's run record
                         JSON (needed for the MARD). The reads are those talvo-export writes:
                         zero where the rule of zeros says so (ZERO RULE below)
  salmon                 a salmon output folder: NumReads of quant.sf
  salmon-gibbs           a salmon output folder: the mean of its Gibbs samples
  kallisto               a kallisto output folder: est_counts of abundance.tsv
Transcripts that an estimate leaves out count as zero. Ties take their average rank.
"""

import argparse
import gzip
import json
import os
import sys

import numpy as np

# ZERO RULE: talvo-export's rule of zeros (src/export/export.hpp, docs/outputs.md), so that the
# talvo rows score what the exports hold. An EM estimate below NEGLIGIBLE_EM_READS reads is 0; a
# posterior mean within PRIOR_ALONE_ERRORS standard errors of what the Gamma prior alone gives
# over the kept states is 0.
NEGLIGIBLE_EM_READS = 0.01
PRIOR_SHAPE, PRIOR_RATE, KEPT_STATES, PRIOR_ALONE_ERRORS = 1.2, 0.001, 1024, 3


def average_ranks(values):
    """Ranks from 1; tied values share the mean of the ranks they span."""
    order = np.argsort(values, kind="mergesort")
    sorted_values = values[order]
    starts = np.concatenate([[True], sorted_values[1:] != sorted_values[:-1]])
    group = np.cumsum(starts) - 1
    first = np.flatnonzero(starts)
    last = np.concatenate([first[1:], [len(values)]]) - 1
    ranks = np.empty(len(values))
    ranks[order] = (first[group] + last[group]) / 2.0 + 1.0
    return ranks


def mard(estimated, truth):
    """Mean over transcripts of |x - y| / (x + y), 0 where both are 0."""
    x, y = np.asarray(estimated, float), np.asarray(truth, float)
    total = x + y
    ratio = np.divide(np.abs(x - y), total, out=np.zeros_like(total), where=total > 0)
    return float(ratio.mean())


def spearman(a, b):
    ra, rb = average_ranks(np.asarray(a, float)), average_ranks(np.asarray(b, float))
    ra -= ra.mean()
    rb -= rb.mean()
    return float((ra * rb).sum() / np.sqrt((ra * ra).sum() * (rb * rb).sum()))


def read_columns(path, columns, opener=open):
    with opener(path, "rt") as f:
        header = f.readline().rstrip("\n").split("\t")
        index = [header.index(c) for c in columns]
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return [[row[i] for row in rows] for i in index]


def header_lengths(path):
    """Transcript id -> length of the @TranscriptMetaData lines of a hits file's header."""
    lengths = {}
    with (gzip.open if path.endswith(".gz") else open)(path, "rt") as f:
        for line in f:
            if line.startswith(">"):
                break
            words = line.split()
            if words and words[0] == "@TranscriptMetaData":
                lengths.setdefault(words[1], int(words[2]))
    return lengths


def talvo_reads(path, column, lengths, total):
    ids, log_mu = read_columns(path, ["transcript_id", column])
    mu = np.exp(np.array([float(v) for v in log_mu]))
    scaled = np.array([lengths[i] for i in ids], float) * total / 1e9
    reads = mu * scaled
    if column == "log_mu_em":
        reads[reads < NEGLIGIBLE_EM_READS] = 0
    else:
        share = scaled / (scaled + PRIOR_RATE)
        error = np.sqrt(PRIOR_SHAPE / KEPT_STATES) * share
        reads[reads < PRIOR_SHAPE * share + PRIOR_ALONE_ERRORS * error] = 0
    return dict(zip(ids, reads))


def salmon_gibbs_mean(folder):
    aux = os.path.join(folder, "aux_info")
    with open(os.path.join(aux, "meta_info.json")) as f:
        samples = json.load(f)["num_bootstraps"]
    with gzip.open(os.path.join(aux, "bootstrap", "names.tsv.gz"), "rt") as f:
        names = f.read().strip().split("\t")
    with gzip.open(os.path.join(aux, "bootstrap", "bootstraps.gz"), "rb") as f:
        draws = np.frombuffer(f.read(), dtype="<f8").reshape(samples, len(names))
    return dict(zip(names, draws.mean(axis=0)))


def estimate(kind, path, lengths, total):
    if kind in ("talvo-em", "talvo-gibbs"):
        column = "log_mu_em" if kind == "talvo-em" else "log_mu_gibbs"
        return talvo_reads(path, column, lengths, total)
    if kind == "salmon":
        ids, reads = read_columns(os.path.join(path, "quant.sf"), ["Name", "NumReads"])
    elif kind == "salmon-gibbs":
        return salmon_gibbs_mean(path)
    elif kind == "kallisto":
        ids, reads = read_columns(os.path.join(path, "abundance.tsv"), ["target_id", "est_counts"])
    else:
        sys.exit(f"accuracy.py: unknown kind {kind}")
    return dict(zip(ids, (float(r) for r in reads)))


def check_kallisto_bootstraps(expected, folder):
    """Exits with a message unless kallisto's run_info.json in `folder` says it ran `expected`
    bootstraps."""
    path = os.path.join(folder, "run_info.json")
    try:
        with open(path) as f:
            ran = json.load(f).get("n_bootstraps")
    except (OSError, ValueError) as error:
        sys.exit(f"accuracy.py: cannot read kallisto's run record {path}: {error}")
    if ran != expected:
        sys.exit(
            f"accuracy.py: kallisto ran {ran} bootstraps, not {expected} ({path} says "
            f'"n_bootstraps": {ran}); a kallisto without HDF5 runs them only with --plaintext'
        )


def main(argv):
    if argv[:1] == ["--kallisto-bootstraps"]:
        if len(argv) != 3 or not argv[1].isdigit():
            sys.exit("usage: bench/accuracy.py --kallisto-bootstraps N FOLDER")
        check_kallisto_bootstraps(int(argv[1]), argv[2])
        return
    parser = argparse.ArgumentParser(description="Spearman and MARD of estimated with true reads.")
    parser.add_argument("truth")
    parser.add_argument("kind")
    parser.add_argument("path")
    parser.add_argument("--lengths", metavar="HITS")
    parser.add_argument("--run-info", metavar="JSON")
    args = parser.parse_args(argv)
    total = 0
    if args.kind.startswith("talvo"):
        if not args.run_info:
            sys.exit("accuracy.py: the talvo kinds need --run-info JSON, talvo's run record")
        with open(args.run_info) as f:
            total = json.load(f)["reads"]
    ids, lengths, reads = read_columns(args.truth, ["transcript_id", "length", "reads"])
    length_of = dict(zip(ids, (int(v) for v in lengths)))
    if args.lengths:
        length_of.update(header_lengths(args.lengths))
    found = estimate(args.kind, args.path, length_of, total)
    estimated = [found.get(i, 0.0) for i in ids]
    truth = [float(r) for r in reads]
    print(f"{spearman(estimated, truth):.4f} {mard(estimated, truth):.4f}")


if __name__ == "__main__":
    main(sys.argv[1:])
