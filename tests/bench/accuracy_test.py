"""bench/accuracy.py: the MARD, the export's rule of zeros on talvo's tables, and the check that
kallisto really ran its bootstraps. Argument: the path of bench/accuracy.py."""

import importlib
import json
import math
import os
import subprocess
import sys
import tempfile

script = sys.argv[1]
# The bench's scoring module, imported from its own folder without writing bytecode there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
accuracy = importlib.import_module("accuracy")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


# MARD by hand: |x - y| / (x + y) per transcript, 0 where both are 0.
for estimated, truth, expected in [
    ([0, 2, 3], [0, 1, 3], (1 / 3) / 3),
    ([0, 0], [5, 0], 0.5),
    ([1e-15, 4], [0, 4], 0.5),
    ([7], [7], 0.0),
]:
    got = accuracy.mard(estimated, truth)
    check(abs(got - expected) < 1e-12, f"mard({estimated}, {truth}) = {got}, not {expected}")

with tempfile.TemporaryDirectory() as folder:
    # 2000 reads: scaled length 1000 x 2000 / 1e9 = 0.002, the prior's share 2/3 of 1.2 reads.
    # T1: 100 EM reads and 80 posterior reads; T2: 0.005 EM reads, a posterior of the prior alone
    # (0.8 reads); T3: 0.5 EM reads, a posterior 0.1 read above the prior's 0.8 + 3 x 0.0228.
    scaled = 0.002
    table = os.path.join(folder, "t.talvo")
    with open(table, "w") as f:
        f.write("transcript_id\tlog_mu_em\tlog_mu_gibbs\tmcse\n")
        for name, em, gibbs in [("T1", 100, 80), ("T2", 0.005, 0.8), ("T3", 0.5, 0.9)]:
            f.write(f"{name}\t{math.log(em / scaled)!r}\t{math.log(gibbs / scaled)!r}\t0.01\t\n")
    run_info = os.path.join(folder, "run.json")
    with open(run_info, "w") as f:
        json.dump({"reads": 2000}, f)
    lengths = {"T1": 1000, "T2": 1000, "T3": 1000}
    em = accuracy.estimate("talvo-em", table, lengths, 2000)
    gibbs = accuracy.estimate("talvo-gibbs", table, lengths, 2000)
    check(abs(em["T1"] - 100) < 1e-9 and em["T2"] == 0 and abs(em["T3"] - 0.5) < 1e-12,
          f"talvo-em reads {em}")
    check(abs(gibbs["T1"] - 80) < 1e-9 and gibbs["T2"] == 0 and abs(gibbs["T3"] - 0.9) < 1e-12,
          f"talvo-gibbs reads {gibbs}")

    truth = os.path.join(folder, "truth.tsv")
    with open(truth, "w") as f:
        f.write("transcript_id\tlength\treads\nT1\t1000\t100\nT2\t1000\t0\nT3\t1000\t1\n")
    out = subprocess.run([sys.executable, script, truth, "talvo-em", table, "--run-info", run_info],
                         capture_output=True, text=True)
    # Spearman 1; MARD (0 + 0 + 0.5 / 1.5) / 3.
    check(out.returncode == 0 and out.stdout == "1.0000 0.1111\n",
          f"talvo-em scores: {out.returncode} {out.stdout!r} {out.stderr!r}")

    # kallisto without HDF5 drops -b 100 unless given --plaintext: its run record says 0.
    for ran, expected_status in [(0, 1), (100, 0), (7, 1)]:
        kallisto = os.path.join(folder, f"kallisto{ran}")
        os.mkdir(kallisto)
        with open(os.path.join(kallisto, "run_info.json"), "w") as f:
            json.dump({"n_targets": 3, "n_bootstraps": ran, "n_processed": 10}, f)
        out = subprocess.run([sys.executable, script, "--kallisto-bootstraps", "100", kallisto],
                             capture_output=True, text=True)
        check(out.returncode == expected_status,
              f"n_bootstraps {ran}: status {out.returncode}, {out.stderr!r}")
        if expected_status:
            check(f"kallisto ran {ran} bootstraps, not 100" in out.stderr
                  and "--plaintext" in out.stderr, f"n_bootstraps {ran}: {out.stderr!r}")
    out = subprocess.run([sys.executable, script, "--kallisto-bootstraps", "100",
                          os.path.join(folder, "none")], capture_output=True, text=True)
    check(out.returncode == 1 and "cannot read kallisto's run record" in out.stderr,
          f"no run record: {out.returncode} {out.stderr!r}")

for failure in failures:
    print("FAILED:", failure)
print(f"accuracy: {len(failures)} failures")
sys.exit(1 if failures else 0)
