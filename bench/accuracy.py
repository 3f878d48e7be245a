#!/usr/bin/python3
"""Spearman correlation of estimated with true reads per transcript, for the reads bench.

Usage: bench/accuracy.py TRUTH KIND PATH [--lengths HITS]

TRUTH is a truth_*.tsv of bench/simulate_reads.py (transcript_id, length, reads). KIND and PATH:
  talvo-em, talvo-gibbs  a .talvo table; log_mu_em or log_mu_gibbs (reads per kilobase per
                         million) becomes reads as exp(log_mu) * length * total / 1e9, where the
                         length is the one the hits file held: that of its @TranscriptMetaData
                         line in HITS (a hits file, or its header alone, plain or gzip), else
                         the transcript's length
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


def talvo_reads(path, column, lengths):
    ids, log_mu = read_columns(path, ["transcript_id", column])
    mu = np.exp(np.array([float(v) for v in log_mu]))
    length = np.array([lengths[i] for i in ids], float)
    # The total of the read records is one factor for every transcript: ranks do not need it.
    return dict(zip(ids, mu * length))


def salmon_gibbs_mean(folder):
    aux = os.path.join(folder, "aux_info")
    with open(os.path.join(aux, "meta_info.json")) as f:
        samples = json.load(f)["num_bootstraps"]
    with gzip.open(os.path.join(aux, "bootstrap", "names.tsv.gz"), "rt") as f:
        names = f.read().strip().split("\t")
    with gzip.open(os.path.join(aux, "bootstrap", "bootstraps.gz"), "rb") as f:
        draws = np.frombuffer(f.read(), dtype="<f8").reshape(samples, len(names))
    return dict(zip(names, draws.mean(axis=0)))


def estimate(kind, path, lengths):
    if kind in ("talvo-em", "talvo-gibbs"):
        column = "log_mu_em" if kind == "talvo-em" else "log_mu_gibbs"
        return talvo_reads(path, column, lengths)
    if kind == "salmon":
        ids, reads = read_columns(os.path.join(path, "quant.sf"), ["Name", "NumReads"])
    elif kind == "salmon-gibbs":
        return salmon_gibbs_mean(path)
    elif kind == "kallisto":
        ids, reads = read_columns(os.path.join(path, "abundance.tsv"), ["target_id", "est_counts"])
    else:
        sys.exit(f"accuracy.py: unknown kind {kind}")
    return dict(zip(ids, (float(r) for r in reads)))


def main(argv):
    parser = argparse.ArgumentParser(description="Spearman of estimated with true reads.")
    parser.add_argument("truth")
    parser.add_argument("kind")
    parser.add_argument("path")
    parser.add_argument("--lengths", metavar="HITS")
    args = parser.parse_args(argv)
    ids, lengths, reads = read_columns(args.truth, ["transcript_id", "length", "reads"])
    length_of = dict(zip(ids, (int(v) for v in lengths)))
    if args.lengths:
        length_of.update(header_lengths(args.lengths))
    found = estimate(args.kind, args.path, length_of)
    estimated = [found.get(i, 0.0) for i in ids]
    print(f"{spearman(estimated, [float(r) for r in reads]):.4f}")


if __name__ == "__main__":
    main(sys.argv[1:])
