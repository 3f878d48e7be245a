"""Merges the exported tables of the samples into matrices: one row per transcript or gene, one
column per sample, for est_counts, tpm and the posterior counts. Run by the workflow's rule
"matrices" (the `snakemake` object holds its input, output and params)."""

import csv
import os

# Matrix level -> (input list, id column, {matrix value: column of the sample table}).
LEVELS = {
    "transcripts": (
        "abundance",
        "target_id",
        {"est_counts": "est_counts", "tpm": "tpm"},
    ),
    "transcripts_posterior": (
        "posterior",
        "target_id",
        {"posterior_counts": "est_counts"},
    ),
    "genes": (
        "genes",
        "gene_id",
        {"est_counts": "est_counts", "tpm": "tpm", "posterior_counts": "posterior_counts"},
    ),
}


def read_table(path, id_column):
    """The rows of one exported table by id, and the ids in file order."""
    with open(path, newline="") as table:
        rows = list(csv.DictReader(table, delimiter="\t"))
    return {row[id_column]: row for row in rows}, [row[id_column] for row in rows]


def merged_ids(id_lists):
    """The ids of all samples: the common order when every sample has the same rows (the usual
    case, samples of one transcriptome), else their union in byte-wise order, as the export sorts."""
    first = id_lists[0]
    if all(ids == first for ids in id_lists):
        return first
    return sorted(set().union(*id_lists), key=lambda i: i.encode())


def write_matrix(path, id_column, samples, tables, ids, column):
    """One matrix; a sample without a row for an id (not in its hits file) gets 0."""
    temporary = path + ".tmp"
    with open(temporary, "w", newline="") as out:
        out.write("\t".join([id_column] + samples) + "\n")
        for i in ids:
            values = [table[i][column] if i in table else "0" for table in tables]
            out.write("\t".join([i] + values) + "\n")
    os.replace(temporary, path)


def main(smk):
    samples = list(smk.params.samples)
    for level, (inputs, id_column, columns) in LEVELS.items():
        paths = list(smk.input[inputs])
        read = [read_table(path, id_column) for path in paths]
        tables = [rows for rows, _ in read]
        ids = merged_ids([order for _, order in read])
        matrix_level = level.split("_")[0]
        for value, column in columns.items():
            path = os.path.join(smk.params.out, f"{matrix_level}.{value}.tsv")
            write_matrix(path, id_column, samples, tables, ids, column)


main(snakemake)  # noqa: F821 (provided by Snakemake)
