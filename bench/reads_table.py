#!/usr/bin/python3
"""The table of bench/reads_to_tables.sh from its results file: medians of the runs per row.

Usage: bench/reads_table.py RESULTS THREADS SIZE [HITS_PEAKS]
HITS_PEAKS: layout, run and talvo-hits' own peak memory (KiB) of the salmon|talvo -N rows.
"""
import statistics, sys
from collections import defaultdict

path, threads, size = sys.argv[1:4]
labels = {"pipe": "salmon|talvo", "pipe-order": "salmon|talvo -N (name order)",
          "pipe-fl": "salmon|talvo -F 200",
          "pipe-sd": "salmon|talvo -F 200 SD 30", "bowtie2": "bowtie2|talvo",
          "steps-map": "  salmon mapping -> SAM", "steps-hits": "  talvo-hits SAM -> hits",
          "steps-talvo": "  talvo hits -> tables", "salmon": "salmon --numGibbsSamples 100",
          "salmon-default": "  the same, default index",
          "kallisto": "kallisto -b 100 --plaintext"}
rows = defaultdict(list)
for line in open(path):
    layout, name, run, *values = line.rstrip("\n").split("\t")
    rows[(layout, name)].append((int(run), values))
med = lambda xs: statistics.median(float(x) for x in xs)
print(f"{size}, {threads} threads; medians of {max(len(v) for v in rows.values())} run(s)")
# Spearman and MARD of the estimate, then of the posterior mean (talvo, salmon) or none.
print("layout  pipeline                        wall_s   cpu_s  peak_MiB  spearman  mard     "
      "mean_sp  mean_mard  load")
for (layout, name), runs in rows.items():
    cols = list(zip(*(v for _, v in runs)))
    sc = [c[0] if c[0] == "-" else f"{med(c):.4f}" for c in cols[3:7]]
    print(f"{layout:7} {labels.get(name, name):30} {med(cols[0]):7.1f} {med(cols[1]):7.1f} "
          f"{med(cols[2]):9.0f}  {sc[0]:8}  {sc[1]:7}  {sc[2]:7}  {sc[3]:9}  {med(cols[7]):.1f}")
for layout in sorted({l for l, _ in rows}):
    salmon = dict(rows.get((layout, "salmon"), []))
    for name in ("pipe", "pipe-order", "pipe-fl", "pipe-sd"):
        pipe = dict(rows.get((layout, name), []))
        ratios = [float(pipe[r][0]) / float(salmon[r][0]) for r in pipe if r in salmon]
        if ratios:
            print(f"{layout}: {labels[name]} / salmon wall, median of {len(ratios)} paired "
                  f"run(s): {statistics.median(ratios):.3f} (max {max(ratios):.3f})")
    unordered = dict(rows.get((layout, "pipe"), []))
    ordered = dict(rows.get((layout, "pipe-order"), []))
    ratios = [float(ordered[r][0]) / float(unordered[r][0]) for r in ordered if r in unordered]
    if ratios:
        print(f"{layout}: {labels['pipe-order']} / {labels['pipe']} wall, median of {len(ratios)} "
              f"paired run(s): {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max "
              f"{max(ratios):.3f})")
if len(sys.argv) > 4:
    peaks = defaultdict(list)
    for line in open(sys.argv[4]):
        layout, run, kib = line.split()
        peaks[layout].append(float(kib) / 1024)
    for layout, mib in peaks.items():
        print(f"{layout}: talvo-hits --name-order peak memory, median of {len(mib)} run(s): "
              f"{statistics.median(mib):.0f} MiB (max {max(mib):.0f})")
