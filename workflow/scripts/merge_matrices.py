"""Merges the exported tables of the samples into matrices: one row per transcript or gene, one
column per sample, for est_counts, tpm and the posterior counts. Run by the workflow's rule
"matrices" (the `snakemake` object holds its input, output and params)."""

import csv
import os

# Matrix file name -> (input list of the rule, id column, column of the sample tables).
MATRICES = {
    "transcripts.est_counts.tsv": ("abundance", "target_id", "est_counts"),
    "transcripts.tpm.tsv": ("abundance", "target_id", "tpm"),
    "transcripts.posterior_counts.tsv": ("posterior", "target_id", "est_counts"),
    "genes.est_counts.tsv": ("genes", "gene_id", "est_counts"),
    "genes.tpm.tsv": ("genes", "gene_id", "tpm"),
    "genes.posterior_counts.tsv": ("genes", "gene_id", "posterior_counts"),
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
    read = {}  # (input list, id column) -> (tables, ids), each input read once
    for name, (inputs, id_column, column) in MATRICES.items():
        if (inputs, id_column) not in read:
            tables = [read_table(path, id_column) for path in smk.input[inputs]]
            read[inputs, id_column] = (
                [rows for rows, _ in tables],
                merged_ids([order for _, order in tables]),
            )
        tables, ids = read[inputs, id_column]
        write_matrix(os.path.join(smk.params.out, name), id_column, samples, tables, ids, column)


main(snakemake)  # noqa: F821 (provided by Snakemake)
