"""Writes MultiQC custom-content files from the samples' run records: a column set of the general
statistics, a bar graph of mapped and unmapped reads and a bar graph of the distribution of the
effective sample size (ESS) of the transcripts. Run by the workflow's rule "multiqc_content"
(the `snakemake` object holds its input, output and params).

Per sample it reads talvo's run record (--run-info), the counts of talvo-hits (--stats) where
the sample was converted from alignments or reads, and with replicates the posterior intervals
of talvo-export, whose `ess` column gives the ESS of every transcript. Without them the run
record's count of transcripts with an ESS below 100 splits the transcripts in two."""

import json
import math
import os

# Lower bounds of the ESS classes of the intervals, with their labels.
ESS_CLASSES = [
    (0, "ESS < 100"),
    (100, "ESS 100-200"),
    (200, "ESS 200-500"),
    (500, "ESS 500-1000"),
    (1000, "ESS >= 1000"),
]
ESS_UNKNOWN = "ESS unknown"
# Reads the mapper mapped that talvo-hits left out (no counted alignment), a bar of their own.
LEFT_OUT = "left_out"
ESS_AT_LEAST_100 = "ESS >= 100"

GENERAL_COLUMNS = {
    "reads": {
        "title": "Reads",
        "description": "Read records of the hits file that talvo quantified",
        "format": "{:,.0f}",
        "scale": "Blues",
    },
    "mapper_reads": {
        "title": "Sample reads",
        "description": "Reads (pairs: fragments) of the sample's FASTQ, as the mapper read them",
        "format": "{:,.0f}",
        "scale": "Greens",
    },
    "percent_mapped": {
        "title": "% Mapped",
        "description": "Reads the mapper mapped, of all the sample's reads it read; for "
        "alignments converted by talvo-hits, reads with a counted alignment, of all it read",
        "min": 0,
        "max": 100,
        "suffix": "%",
        "format": "{:,.1f}",
        "scale": "RdYlGn",
    },
    "transcripts": {
        "title": "Transcripts",
        "description": "Transcripts with hits",
        "format": "{:,.0f}",
        "scale": "Purples",
    },
    "em_iterations": {
        "title": "EM iterations",
        "description": "Iterations of the EM estimator",
        "format": "{:,.0f}",
    },
    "ess_median": {
        "title": "Median ESS",
        "description": "Median effective sample size of the transcripts' Gibbs chains",
        "format": "{:,.1f}",
        "scale": "RdYlGn",
    },
    "ess_below_100": {
        "title": "ESS < 100",
        "description": "Transcripts whose Gibbs chain has an effective sample size below 100",
        "format": "{:,.0f}",
        "scale": "Reds",
    },
    "prior_dominated": {
        "title": "Prior-dominated",
        "description": "Transcripts whose length times the sample's reads is so small that the "
        "sampler's Gamma prior outweighs their reads (docs/outputs.md)",
        "format": "{:,.0f}",
        "scale": "Oranges",
    },
    "frag_length_mean": {
        "title": "Fragment mean",
        "description": "Mean fragment length of the effective lengths: learnt from the pairs "
        "that align as one proper pair only, or given",
        "format": "{:,.1f}",
    },
    "frag_length_sd": {
        "title": "Fragment SD",
        "description": "Standard deviation of the fragment lengths, learnt or given",
        "format": "{:,.1f}",
    },
    "frag_length_pairs": {
        "title": "Fragment pairs",
        "description": "Pairs the fragment lengths were learnt from (0: given)",
        "format": "{:,.0f}",
    },
}
# Fields of talvo-hits' counts copied as they are into the general statistics, where present.
FRAGMENT_FIELDS = ["frag_length_mean", "frag_length_sd", "frag_length_pairs"]


class ContentError(Exception):
    pass


def field(record, path, *keys):
    """record[keys[0]][keys[1]]...; a missing field is an error that names the file."""
    value = record
    for key in keys:
        if not isinstance(value, dict) or key not in value:
            raise ContentError(f"{path}: no field '{'.'.join(keys)}'")
        value = value[key]
    return value


def general_row(run, run_path, stats, stats_path):
    """The general statistics of one sample; percent_mapped only where talvo-hits counted."""
    row = {
        "reads": field(run, run_path, "reads"),
        "transcripts": field(run, run_path, "transcripts"),
        "em_iterations": field(run, run_path, "em", "iterations"),
        "ess_median": field(run, run_path, "ess", "median"),
        "ess_below_100": field(run, run_path, "ess", "below_100"),
    }
    if "prior_dominated" in run:
        row["prior_dominated"] = run["prior_dominated"]
    if stats is not None:
        seen, mapped = all_reads(stats, stats_path)
        if "mapper_reads" in stats:
            row["mapper_reads"] = seen
        if seen > 0:
            row["percent_mapped"] = 100.0 * mapped / seen
        row.update({key: stats[key] for key in FRAGMENT_FIELDS if key in stats})
    return row


def all_reads(stats, stats_path):
    """(reads, mapped reads) of all the sample's reads: the mapper's counts where the sample was
    mapped (salmon's stream holds its mapped reads only), else talvo-hits' own."""
    if "mapper_reads" in stats:
        return field(stats, stats_path, "mapper_reads"), field(
            stats, stats_path, "mapper_reads_mapped"
        )
    return field(stats, stats_path, "reads"), field(stats, stats_path, "reads_with_alignment")


def read_counts(run, run_path, stats, stats_path):
    """Mapped and unmapped reads of all the sample's reads, and of the mapped ones those that
    talvo-hits left out (no counted alignment); a sample read from a hits file has only its
    mapped reads (its read records)."""
    if stats is None:
        return {"mapped": field(run, run_path, "reads")}
    seen, mapped = all_reads(stats, stats_path)
    kept = field(stats, stats_path, "reads_with_alignment")
    counts = {"mapped": min(kept, mapped), "unmapped": seen - mapped}
    if mapped > kept:
        counts[LEFT_OUT] = mapped - kept
    return counts


def ess_class(ess):
    if math.isnan(ess):
        return ESS_UNKNOWN
    label = ESS_CLASSES[0][1]
    for low, name in ESS_CLASSES:
        if ess >= low:
            label = name
    return label


def ess_counts_of_intervals(path):
    """Transcripts per ESS class, from the `ess` column of an intervals table."""
    counts = {}
    with open(path) as table:
        header = table.readline().rstrip("\n").split("\t")
        if "ess" not in header:
            raise ContentError(f"{path}: no column 'ess'")
        column = header.index("ess")
        for number, line in enumerate(table, start=2):
            fields = line.rstrip("\n").split("\t")
            try:
                ess = float(fields[column])
            except (IndexError, ValueError):
                raise ContentError(f"{path}, line {number}: no ESS number") from None
            label = ess_class(ess)
            counts[label] = counts.get(label, 0) + 1
    return counts


def ess_counts_of_run(run, run_path):
    below = field(run, run_path, "ess", "below_100")
    return {ESS_CLASSES[0][1]: below, ESS_AT_LEAST_100: field(run, run_path, "transcripts") - below}


def categories(labels, present):
    """The bar graph's categories: those of `labels` that some sample has, in that order."""
    return {label: {"name": label} for label in labels if label in present}


def content(samples):
    """The custom-content files, name -> JSON object, of samples given as dicts with the keys
    name, run (the run record), run_path, stats and stats_path (None where not converted) and
    intervals (the path of the intervals table, or None)."""
    general, reads, ess = {}, {}, {}
    for s in samples:
        general[s["name"]] = general_row(s["run"], s["run_path"], s["stats"], s["stats_path"])
        reads[s["name"]] = read_counts(s["run"], s["run_path"], s["stats"], s["stats_path"])
        ess[s["name"]] = (
            ess_counts_of_intervals(s["intervals"])
            if s["intervals"]
            else ess_counts_of_run(s["run"], s["run_path"])
        )
    present = {label for counts in ess.values() for label in counts}
    ess_labels = [label for _, label in ESS_CLASSES] + [ESS_AT_LEAST_100, ESS_UNKNOWN]
    section = {"parent_id": "talvo", "parent_name": "talvo"}
    return {
        "talvo_general_stats_mqc.json": {
            "id": "talvo_general_stats",
            "plot_type": "generalstats",
            "namespace": "talvo",
            "pconfig": [{key: dict(header)} for key, header in GENERAL_COLUMNS.items()],
            "data": general,
        },
        "talvo_reads_mqc.json": {
            **section,
            "id": "talvo_reads",
            "section_name": "Mapped reads",
            "description": "All the sample's reads: mapped and unmapped as the mapper counted "
            "them where it was mapped (as talvo-hits counted them for alignments), and of the "
            "mapped ones those that talvo-hits left out, without a counted alignment. A sample "
            "read from a hits file shows its read records only.",
            "plot_type": "bargraph",
            "categories": {
                "mapped": {"name": "Mapped"},
                LEFT_OUT: {"name": "Mapped, left out by talvo-hits"},
                "unmapped": {"name": "Unmapped"},
            },
            "pconfig": {"id": "talvo_reads_plot", "title": "talvo: mapped reads", "ylab": "Reads"},
            "data": reads,
        },
        "talvo_ess_mqc.json": {
            **section,
            "id": "talvo_ess",
            "section_name": "Effective sample size",
            "description": "Transcripts by the effective sample size of their Gibbs chain, of "
            "1024 kept states.",
            "plot_type": "bargraph",
            "categories": categories(ess_labels, present),
            "pconfig": {"id": "talvo_ess_plot", "title": "talvo: ESS", "ylab": "Transcripts"},
            "data": ess,
        },
    }


def read_json(path):
    try:
        with open(path, "rb") as source:
            return json.load(source)
    except (OSError, ValueError) as error:
        raise ContentError(f"{path}: {error}") from None


def write_files(files, folder):
    """Writes each file under a temporary name first, so that none is left half written."""
    for name, document in files.items():
        path = os.path.join(folder, name)
        with open(path + ".tmp", "w") as out:
            json.dump(document, out, indent=1)
            out.write("\n")
        os.replace(path + ".tmp", path)


def main(smk):
    samples = []
    for name in smk.params.samples:
        run_path = smk.params.run_info[name]
        stats_path = smk.params.stats[name]
        samples.append(
            {
                "name": name,
                "run": read_json(run_path),
                "run_path": run_path,
                "stats": read_json(stats_path) if stats_path else None,
                "stats_path": stats_path,
                "intervals": smk.params.intervals[name],
            }
        )
    write_files(content(samples), smk.params.folder)


if __name__ == "__main__":
    try:
        main(snakemake)  # noqa: F821 (the object that Snakemake gives its scripts)
    except ContentError as error:
        raise SystemExit(f"multiqc_content: {error}")
