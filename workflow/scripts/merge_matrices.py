"""Merges the exported tables of the samples into matrices: one row per transcript or gene, one
column per sample, for est_counts, tpm and the posterior counts. Run by the workflow's rule
"matrices" (the `snakemake` object holds its input, output and params).

The exports list their rows in byte-wise order of id, so the tables of all samples are read
side by side, one row at a time, and merged like sorted lists: memory grows with the number of
samples, not with the number of transcripts. Fields are split at tabs as they are (no quoting:
an id may hold any byte but a tab or a line end)."""

import os
import resource

# Input list of the rule -> (id column, [(matrix file name, column of the sample tables)]).
MATRICES = {
    "abundance": (
        b"target_id",
        [("transcripts.est_counts.tsv", b"est_counts"), ("transcripts.tpm.tsv", b"tpm")],
    ),
    "posterior": (b"target_id", [("transcripts.posterior_counts.tsv", b"est_counts")]),
    "genes": (
        b"gene_id",
        [
            ("genes.est_counts.tsv", b"est_counts"),
            ("genes.tpm.tsv", b"tpm"),
            ("genes.posterior_counts.tsv", b"posterior_counts"),
        ],
    ),
}


class MergeError(Exception):
    pass


class SampleTable:
    """One exported table, read row by row: `id` and `values` (the wanted columns) of the
    current row; `id` is None after the last row."""

    def __init__(self, path, id_column, columns):
        self.path = path
        self.file = open(path, "rb")
        self.line = 1
        header = self._fields(self.file.readline())
        missing = [c for c in [id_column] + columns if c not in header]
        if missing:
            raise MergeError(f"{path}: no column {missing[0].decode(errors='replace')}")
        self.width = len(header)
        self.id_at = header.index(id_column)
        self.value_at = [header.index(c) for c in columns]
        self.id = None
        self.values = None
        self.advance()

    @staticmethod
    def _fields(line):
        return line.rstrip(b"\n").split(b"\t") if line else []

    def advance(self):
        line = self.file.readline()
        if not line:
            self.id = None
            self.file.close()
            return
        self.line += 1
        fields = self._fields(line)
        if len(fields) != self.width:
            raise MergeError(f"{self.path}, line {self.line}: {len(fields)} fields, not {self.width}")
        previous = self.id
        self.id = fields[self.id_at]
        if previous is not None and self.id <= previous:
            raise MergeError(f"{self.path}, line {self.line}: the ids are not in byte-wise order")
        self.values = [fields[i] for i in self.value_at]


def merge(paths, samples, id_column, matrices, folder):
    """Writes the matrices of one input list; a sample without a row for an id gets 0."""
    columns = [column for _, column in matrices]
    tables = [SampleTable(path, id_column, columns) for path in paths]
    finals = [os.path.join(folder, name) for name, _ in matrices]
    outputs = [open(path + ".tmp", "wb") for path in finals]
    try:
        write_rows(tables, samples, id_column, len(columns), outputs)
    except BaseException:
        for out, final in zip(outputs, finals):
            out.close()
            os.remove(final + ".tmp")
        raise
    for out, final in zip(outputs, finals):
        out.close()
        os.replace(final + ".tmp", final)


def write_rows(tables, samples, id_column, count, outputs):
    """The header and the merged rows of the matrices: each output gets one value per table."""
    header = b"\t".join([id_column] + [s.encode() for s in samples]) + b"\n"
    for out in outputs:
        out.write(header)
    zeros = [b"0"] * count
    while True:
        current = [t.id for t in tables if t.id is not None]
        if not current:
            break
        row_id = min(current)
        rows = [[row_id] for _ in outputs]
        for table in tables:
            values = zeros
            if table.id == row_id:
                values = table.values
                table.advance()
            for row, value in zip(rows, values):
                row.append(value)
        for out, row in zip(outputs, rows):
            out.write(b"\t".join(row) + b"\n")


def allow_open_files(count):
    """Raises the limit of open files to what the tables of every sample need, when it can."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 64
    if soft != resource.RLIM_INFINITY and soft < wanted:
        limit = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


def main(smk):
    samples = list(smk.params.samples)
    allow_open_files(len(samples))
    try:
        for inputs, (id_column, matrices) in MATRICES.items():
            # The gene matrices are left out where the samples have no genes.
            if inputs == "genes" and not list(smk.input[inputs]):
                continue
            merge(list(smk.input[inputs]), samples, id_column, matrices, smk.params.out)
    except MergeError as error:
        raise SystemExit(f"merge_matrices: {error}")


main(snakemake)  # noqa: F821 (provided by Snakemake)
