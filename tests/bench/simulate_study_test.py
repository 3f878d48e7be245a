"""bench/simulate_study.py: the files of a study, its design as asked, negative binomial
replicates of the dispersion asked for, the same study whatever --jobs, and a clear message
without numpy.

Usage: /usr/bin/python3 simulate_study_test.py SIMULATE_STUDY_PY   (an interpreter with numpy)
"""

import csv
import gzip
import os
import subprocess
import sys
import tempfile

import numpy as np

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def simulate(script, folder, *options):
    subprocess.run([sys.executable, script, folder, *options], check=True,
                   stdout=subprocess.DEVNULL)


def table(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def sequences(path):
    seqs, name = {}, None
    for line in open(path):
        if line.startswith(">"):
            name = line[1:].strip()
            seqs[name] = []
        else:
            seqs[name].append(line.strip())
    return {k: "".join(v) for k, v in seqs.items()}


def reads_in(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return sum(1 for _ in f) // 4


def main(script):
    with tempfile.TemporaryDirectory() as work:
        # The design and the files, paired-end and uncompressed.
        study = os.path.join(work, "study")
        simulate(script, study, "--transcripts", "400", "--reads", "30000", "--changed", "20",
                 "--fold-min", "2", "--fold-max", "4", "--per-condition", "2", "--layout",
                 "paired", "--gzip", "no", "--seed", "5")
        sheet = table(os.path.join(study, "samples.tsv"))
        check(sheet[0] == ["sample", "input", "input2", "condition"], f"sheet header {sheet[0]}")
        expected = [["ctrl_1", "ctrl"], ["ctrl_2", "ctrl"], ["treat_1", "treat"],
                    ["treat_2", "treat"]]
        check([[r[0], r[3]] for r in sheet[1:]] == expected, f"sheet rows {sheet[1:]}")
        truth = table(os.path.join(study, "truth.tsv"))
        check(truth[0] == ["transcript_id", "length", "ctrl_1", "ctrl_2", "treat_1", "treat_2"],
              f"truth header {truth[0]}")
        counts = np.array([[int(v) for v in row[2:]] for row in truth[1:]])
        for column, row in enumerate(sheet[1:]):
            mates = [reads_in(os.path.join(study, path)) for path in row[1:3]]
            check(mates == [counts[:, column].sum()] * 2,
                  f"{row[0]}: mates of {mates} reads, the truth says {counts[:, column].sum()}")
        changed = table(os.path.join(study, "changed.tsv"))
        check(changed[0] == ["transcript_id", "log2_fold_change", "base_mean"],
              f"changed header {changed[0]}")
        check(len(changed) - 1 == 20, f"{len(changed) - 1} changed transcripts, not 20")
        seqs = sequences(os.path.join(study, "transcripts.fa"))
        shared = {s for s in seqs.values() if list(seqs.values()).count(s) > 1}
        for tid, fold, mean in changed[1:]:
            check(1.0 <= abs(float(fold)) <= 2.0, f"{tid}: log2 fold {fold} outside 1 to 2")
            check(float(mean) >= 10, f"{tid}: base mean {mean} below 10")
            check(seqs[tid] not in shared, f"{tid} changed, but another transcript has its sequence")

        # Replicates: the dispersion of the counts of unchanged transcripts is the one asked.
        wide = os.path.join(work, "wide")
        simulate(script, wide, "--transcripts", "500", "--reads", "150000", "--changed", "0",
                 "--per-condition", "6", "--dispersion", "0.1", "--seed", "2", "--jobs", "4")
        counts = np.array([row[2:] for row in table(os.path.join(wide, "truth.tsv"))[1:]],
                          dtype=float)
        scaled = counts / counts.sum(axis=0) * counts.sum(axis=0).mean()
        mean, var = scaled.mean(axis=1), scaled.var(axis=1, ddof=1)
        high = mean > 200
        dispersion = np.median((var[high] - mean[high]) / mean[high] ** 2)
        print(f"dispersion of the replicates: {dispersion:.3f} (asked: 0.1)")
        check(0.08 < dispersion < 0.12, f"dispersion {dispersion:.3f} of the replicates, not 0.1")
        poisson = os.path.join(work, "poisson")
        simulate(script, poisson, "--transcripts", "500", "--reads", "150000", "--changed", "0",
                 "--per-condition", "6", "--dispersion", "0", "--seed", "2", "--jobs", "4")
        counts = np.array([row[2:] for row in table(os.path.join(poisson, "truth.tsv"))[1:]],
                          dtype=float)
        mean, var = counts.mean(axis=1), counts.var(axis=1, ddof=1)
        ratio = np.median(var[mean > 200] / mean[mean > 200])
        print(f"dispersion 0: variance {ratio:.2f} times the mean")
        check(0.8 < ratio < 1.2, f"dispersion 0: variance {ratio:.2f} times the mean, not 1")

        # The same study whatever --jobs, gzipped single-end reads.
        one, three = os.path.join(work, "one"), os.path.join(work, "three")
        for folder, jobs in ((one, "1"), (three, "3")):
            simulate(script, folder, "--transcripts", "200", "--reads", "5000", "--changed", "5",
                     "--jobs", jobs)
        for name in ("truth.tsv", "changed.tsv", "samples.tsv", "transcripts.fa"):
            with open(os.path.join(one, name), "rb") as a, open(os.path.join(three, name), "rb") as b:
                check(a.read() == b.read(), f"{name} differs between --jobs 1 and 3")
        for name in ("ctrl_1", "treat_3"):
            with gzip.open(os.path.join(one, "reads", f"{name}.fq.gz")) as a, \
                    gzip.open(os.path.join(three, "reads", f"{name}.fq.gz")) as b:
                check(a.read() == b.read(), f"reads of {name} differ between --jobs 1 and 3")

        # Without numpy (no site packages): one clear message and a failure.
        result = subprocess.run([sys.executable, "-S", script, os.path.join(work, "none")],
                                capture_output=True, text=True)
        check(result.returncode != 0 and "needs numpy" in result.stderr
              and "Traceback" not in result.stderr,
              f"without numpy: status {result.returncode}, {result.stderr!r}")
        check(not os.path.exists(os.path.join(work, "none")), "without numpy a folder was made")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
