"""Tests of workflow/scripts/multiqc_content.py on the run records and talvo-hits counts of
tests/workflow/fixtures/multiqc: the general statistics per sample (percent mapped only where
talvo-hits counted), the mapped and unmapped reads, the ESS classes from an intervals table (at
their bounds) or from the run record, and one message naming the file for broken input, with
no content file left. Arguments: the script, the fixture folder."""

import json
import math
import os
import sys
import tempfile
import types

SCRIPT, FIXTURES = sys.argv[1], sys.argv[2]
INTERVALS_HEADER = "target_id\tmean_count\tsd_count\tq2.5\tq97.5\tess\n"
FILES = ["talvo_general_stats_mqc.json", "talvo_reads_mqc.json", "talvo_ess_mqc.json"]

failures = []


def expect(name, got, wanted):
    if got != wanted:
        failures.append(f"{name}:\n  got    {got!r}\n  wanted {wanted!r}")


def fixture(name):
    return os.path.join(FIXTURES, name)


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write(text)
    return path


def intervals_table(folder, name, ess_values):
    rows = "".join(f"T{i}\t1\t1\t0\t2\t{ess}\n" for i, ess in enumerate(ess_values))
    return write(folder, name, INTERVALS_HEADER + rows)


def run(folder, samples):
    """Runs the script on samples (name, run record, talvo-hits counts or None, intervals or
    None) as the rule would; returns (exit message or None, {file: parsed content})."""
    smk = types.SimpleNamespace(
        params=types.SimpleNamespace(
            samples=[name for name, *_ in samples],
            run_info={name: run_info for name, run_info, _, _ in samples},
            stats={name: stats for name, _, stats, _ in samples},
            intervals={name: intervals for name, _, _, intervals in samples},
            folder=folder,
        )
    )
    message = None
    try:
        exec(open(SCRIPT).read(), {"snakemake": smk, "__name__": "__main__"})
    except SystemExit as stop:
        message = str(stop)
    written = {}
    for name in os.listdir(folder):
        if name.endswith("_mqc.json"):
            with open(os.path.join(folder, name)) as source:
                written[name] = json.load(source)
    return message, written


# Two samples: S1 read from a hits file with intervals, S3 converted from alignments without.
with tempfile.TemporaryDirectory() as folder:
    # One value on each side of every class bound, and values that are not finite.
    bounds = [0, 99.99, 100, 199.99, 200, 499.99, 500, 999.99, 1000, 5000, "inf", "nan"]
    intervals = intervals_table(folder, "S1.intervals.tsv", bounds)
    message, written = run(
        folder,
        [
            ("S1", fixture("S1.json"), None, intervals),
            ("S3", fixture("S3.json"), fixture("S3.talvo-hits.json"), None),
        ],
    )
    expect("two samples: message", message, None)
    expect("two samples: files", sorted(written), sorted(FILES))
    general = written.get("talvo_general_stats_mqc.json", {})
    expect("general: plot type", general.get("plot_type"), "generalstats")
    expect(
        "general: S1, from a hits file",
        general.get("data", {}).get("S1"),
        {"reads": 1835, "transcripts": 11, "em_iterations": 14,
         "ess_median": 930.987925460769, "ess_below_100": 2},
    )
    s3 = general.get("data", {}).get("S3", {})
    expect("general: S3 percent mapped", math.isclose(s3.pop("percent_mapped", -1),
                                                      100 * 935 / 937), True)
    expect("general: S3 other columns", s3,
           {"reads": 935, "transcripts": 10, "em_iterations": 11, "ess_median": 874.5,
            "ess_below_100": 3})
    columns = [key for header in general.get("pconfig", []) for key in header]
    expect("general: columns", columns, ["reads", "mapper_reads", "percent_mapped",
                                         "transcripts", "em_iterations", "ess_median",
                                         "ess_below_100", "prior_dominated", "frag_length_mean",
                                         "frag_length_sd", "frag_length_pairs"])

    reads = written.get("talvo_reads_mqc.json", {})
    expect("reads: data", reads.get("data"),
           {"S1": {"mapped": 1835}, "S3": {"mapped": 935, "unmapped": 2}})

    ess = written.get("talvo_ess_mqc.json", {})
    expect("ess: S1 from its intervals", ess.get("data", {}).get("S1"),
           {"ESS < 100": 2, "ESS 100-200": 2, "ESS 200-500": 2, "ESS 500-1000": 2,
            "ESS >= 1000": 3, "ESS unknown": 1})
    expect("ess: S3 from its run record", ess.get("data", {}).get("S3"),
           {"ESS < 100": 3, "ESS >= 100": 7})
    expect("ess: categories in order", list(ess.get("categories", {})),
           ["ESS < 100", "ESS 100-200", "ESS 200-500", "ESS 500-1000", "ESS >= 1000",
            "ESS >= 100", "ESS unknown"])

# A sample whose talvo-hits read nothing has no percentage, rather than a division by zero.
with tempfile.TemporaryDirectory() as folder:
    empty = write(folder, "empty.json", json.dumps({"reads": 0, "reads_with_alignment": 0}))
    message, written = run(folder, [("E", fixture("S3.json"), empty, None)])
    expect("no reads: message", message, None)
    row = written.get("talvo_general_stats_mqc.json", {}).get("data", {}).get("E", {})
    expect("no reads: no percent_mapped", "percent_mapped" in row, False)

# Broken input: one message naming the file, and no content file.
with tempfile.TemporaryDirectory() as folder:
    run_record = json.load(open(fixture("S3.json")))
    del run_record["ess"]["median"]
    cases = [
        ("a run record without ess.median",
         [("S", write(folder, "no_median.json", json.dumps(run_record)), None, None)],
         "no_median.json: no field 'ess.median'"),
        ("a run record that is not JSON",
         [("S", write(folder, "cut.json", '{"reads": 1'), None, None)], "cut.json: "),
        ("a missing run record", [("S", os.path.join(folder, "none.json"), None, None)],
         "none.json: "),
        ("counts without reads_with_alignment",
         [("S", fixture("S3.json"), write(folder, "stats.json", '{"reads": 5}'), None)],
         "stats.json: no field 'reads_with_alignment'"),
        ("intervals without an ess column",
         [("S", fixture("S1.json"), None, write(folder, "i.tsv", "target_id\tq2.5\nT1\t1\n"))],
         "i.tsv: no column 'ess'"),
        ("intervals with a word for an ESS",
         [("S", fixture("S1.json"), None, intervals_table(folder, "w.tsv", [5, "many"]))],
         "w.tsv, line 3: no ESS number"),
        ("intervals with a row short of the ess field",
         [("S", fixture("S1.json"), None, write(folder, "s.tsv", INTERVALS_HEADER + "T1\t1\n"))],
         "s.tsv, line 2: no ESS number"),
    ]
    for name, samples, wanted in cases:
        message, written = run(folder, samples)
        if message is None or not message.startswith("multiqc_content: ") or wanted not in message:
            failures.append(f"{name}: message {message!r}, not one with {wanted!r}")
        expect(name + ": files left", sorted(written), [])


# A sample mapped by salmon, whose stream holds its mapped reads only: the mapper's counts of all
# its reads give the rate, and the mapped reads talvo-hits left out get a bar of their own.
with tempfile.TemporaryDirectory() as folder:
    with open(fixture("S3.talvo-hits.json")) as source:
        counts = json.load(source)
    counts.update(reads=935, reads_with_alignment=930, mapper="salmon", mapper_reads=1200,
                  mapper_reads_mapped=950)
    stats = write(folder, "mapped.json", json.dumps(counts))
    message, written = run(folder, [("M", fixture("S3.json"), stats, None)])
    expect("mapped sample: message", message, None)
    row = written.get("talvo_general_stats_mqc.json", {}).get("data", {}).get("M", {})
    expect("mapped sample: reads of the FASTQ", row.get("mapper_reads"), 1200)
    expect("mapped sample: percent mapped of all reads",
           math.isclose(row.get("percent_mapped", -1), 100 * 950 / 1200), True)
    expect("mapped sample: bars", written.get("talvo_reads_mqc.json", {}).get("data"),
           {"M": {"mapped": 930, "left_out": 20, "unmapped": 250}})

# A paired-end sample: the fragment lengths that talvo-hits learnt, and the run record's count of
# transcripts that the prior dominates.
with tempfile.TemporaryDirectory() as folder:
    with open(fixture("S3.talvo-hits.json")) as source:
        counts = json.load(source)
    counts.update(frag_length_mean=201.5, frag_length_sd=29.25, frag_length_pairs=870,
                  frag_length_source="learnt")
    stats = write(folder, "paired.json", json.dumps(counts))
    with open(fixture("S3.json")) as source:
        record = json.load(source)
    record["prior_dominated"] = 4
    run_info = write(folder, "paired_run.json", json.dumps(record))
    message, written = run(folder, [("P", run_info, stats, None)])
    expect("paired sample: message", message, None)
    row = written.get("talvo_general_stats_mqc.json", {}).get("data", {}).get("P", {})
    expect("paired sample: fragments and prior",
           {key: row.get(key) for key in ["frag_length_mean", "frag_length_sd",
                                          "frag_length_pairs", "prior_dominated"]},
           {"frag_length_mean": 201.5, "frag_length_sd": 29.25, "frag_length_pairs": 870,
            "prior_dominated": 4})

if failures:
    sys.exit("FAIL: " + "\nFAIL: ".join(failures))
print("multiqc_content: general statistics, reads and ESS classes; broken input refused")
