"""Reads real talvo tables with the calls that docs/outputs.md shows and checks every cell.

Runs talvo on a fixture whose ids look like missing values, quotes or comments ("NA", "nan",
'T"1', '"q', "#2"), with a group whose ids had no hits ("-inf", "-inf", "nan"), and on a file
without groups (a table with a header only). Then it takes one code block from the section
"Reading the tables" of docs/outputs.md (pandas, base R or readr), reads every table with its read_talvo and
compares the result, cell by cell, with the table split at tabs.

Usage: table_readers_test.py pandas|r-base|readr TALVO DOCS_OUTPUTS_MD HITS_FIXTURE [RSCRIPT]
Exit status 0 when every table reads right, 1 when one does not, 77 when the reader is missing.
"""

import math
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77
TABLES = (".talvo", ".amalgamated.talvo", ".gene.talvo")

# The ids and values the fixture's tables must hold, so that the test cannot pass on a fixture
# that lost its hard cases: (table, id, field values as written).
EXPECTED_CELLS = [
    (".talvo", "NA", None),
    (".talvo", "nan", None),
    (".talvo", 'T"1', None),
    (".talvo", "#2", None),
    (".talvo", '"q', None),
    (".amalgamated.talvo", "X1+X2", ["-inf", "-inf", "nan"]),
    (".gene.talvo", "NA", None),
    (".gene.talvo", "null", None),
]

NO_GROUPS = "@TranscriptMetaData T1 1000 true\n@GeneIsoforms G1 T1\n>r1\nT1\n>r2\nT1\n"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def doc_block(doc_path, reader):
    """The code block of the "Reading the tables" section for `reader`."""
    text = open(doc_path, encoding="utf-8").read()
    section = re.search(r"^## Reading the tables\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if section is None:
        fail("%s has no section 'Reading the tables'" % doc_path)
    blocks = re.findall(r"^```(\w+)\n(.*?)^```", section.group(1), re.S | re.M)
    wanted = {
        "pandas": lambda lang, code: lang == "python",
        "r-base": lambda lang, code: lang == "r" and "readr::" not in code,
        "readr": lambda lang, code: lang == "r" and "readr::" in code,
    }[reader]
    found = [code for lang, code in blocks if wanted(lang, code)]
    if len(found) != 1:
        fail("expected one block for %s, found %d" % (reader, len(found)))
    return found[0]


def run_talvo(talvo, hits, base):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    done = subprocess.run([talvo, hits, base], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        fail("talvo %s ended with status %d: %s" % (hits, done.returncode, done.stderr))


def split_table(path):
    """The header names and the rows (id, three value texts) of a table, split at tabs."""
    lines = open(path, encoding="utf-8").read().split("\n")
    if lines[-1] != "":
        fail("%s does not end with a line feed" % path)
    header = lines[0].split("\t")
    rows = []
    for line in lines[1:-1]:
        fields = line.split("\t")
        if len(fields) != 5 or fields[4] != "":
            fail("%s: row %r has not five fields ending with an empty one" % (path, line))
        rows.append(fields[:4])
    return header, rows


def same_value(read, written):
    expected = float(written)
    if math.isnan(expected):
        return math.isnan(read)
    if math.isinf(expected):
        return read == expected
    return math.isclose(read, expected, rel_tol=1e-12)


def check_table(path, header, rows, names, kinds, cells):
    """Compares what a reader gave (column names, column kinds, rows of id and three floats)
    with the table split at tabs."""
    if names != header:
        fail("%s: columns %r, header %r" % (path, names, header))
    if kinds != ["text", "number", "number", "number"]:
        fail("%s: column kinds %r" % (path, kinds))
    if len(cells) != len(rows):
        fail("%s: %d rows read, %d in the file" % (path, len(cells), len(rows)))
    for got, want in zip(cells, rows):
        if got[0] != want[0]:
            fail("%s: id %r read as %r" % (path, want[0], got[0]))
        for column, (value, text) in enumerate(zip(got[1:], want[1:]), start=1):
            if not same_value(value, text):
                fail("%s: %s of %r is %r, read as %r" % (path, header[column], want[0], text, value))


def skip(why):
    """Skips the test, except in CI, which installs every reader (scripts/install-deps.sh)."""
    if os.environ.get("CI") == "true":
        fail(why + ", which CI must have")
    print(why)
    sys.exit(SKIP)


def read_with_pandas(block, paths):
    try:
        import pandas  # noqa: F401
    except ImportError:
        skip("pandas is not installed (Debian python3-pandas)")
    namespace = {}
    exec(block, namespace)
    results = []
    for path in paths:
        try:
            frame = namespace["read_talvo"](path)
        except Exception as error:  # the reader's own failure is the test's failure
            fail("%s: read_talvo raised %r" % (os.path.basename(path), error))
        kinds = []
        for name in frame.columns:
            values = list(frame[name])
            if all(isinstance(v, str) for v in values) and frame[name].dtype == object:
                kinds.append("text")
            elif frame[name].dtype.kind == "f":
                kinds.append("number")
            else:
                kinds.append(str(frame[name].dtype))
        cells = [
            [row[0] if isinstance(row[0], str) else "<missing>"] + [float(v) for v in row[1:]]
            for row in frame.itertuples(index=False)
        ]
        results.append((list(frame.columns), kinds, cells))
    return results


R_DUMP = r"""
kind <- function(column) {
  if (is.character(column)) "text" else if (is.double(column)) "number" else class(column)[1]
}
args <- commandArgs(trailingOnly = TRUE)
out <- file(args[1], "w")
for (path in args[-1]) {
  table <- as.data.frame(read_talvo(path))
  writeLines(paste(names(table), collapse = "\t"), out)
  writeLines(paste(vapply(table, kind, ""), collapse = "\t"), out)
  writeLines(as.character(nrow(table)), out)
  for (i in seq_len(nrow(table))) {
    values <- vapply(table[i, -1], function(v) sprintf("%.17g", v), "")
    id <- if (is.na(table[[1]][i])) "<missing>" else table[[1]][i]
    writeLines(paste(c(id, values), collapse = "\t"), out)
  }
}
close(out)
"""


def read_with_r(block, paths, reader, rscript, workdir):
    if not rscript or not os.path.exists(rscript):
        skip("Rscript is not installed (Debian r-base-core)")
    script = os.path.join(workdir, "read.R")
    prelude = ""
    if reader == "readr":
        prelude = 'if (!requireNamespace("readr", quietly = TRUE)) quit(status = %d)\n' % SKIP
    with open(script, "w", encoding="utf-8") as f:
        f.write(prelude + block + R_DUMP)
    dump = os.path.join(workdir, "read.out")
    done = subprocess.run([rscript, "--vanilla", script, dump] + paths, capture_output=True,
                          text=True)
    if done.returncode == SKIP:
        skip("readr is not installed (Debian r-cran-readr)")
    if done.returncode != 0:
        fail("R ended with status %d: %s" % (done.returncode, done.stderr))
    if "Warning" in done.stderr:
        fail("R warned: " + done.stderr)
    lines = open(dump, encoding="utf-8").read().split("\n")
    results = []
    at = 0
    for _ in paths:
        names, kinds, count = lines[at].split("\t"), lines[at + 1].split("\t"), int(lines[at + 2])
        rows = [lines[at + 3 + i].split("\t") for i in range(count)]
        cells = [[row[0]] + [float(v) for v in row[1:]] for row in rows]
        results.append((names, kinds, cells))
        at += 3 + count
    return results


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__)
        return 2
    reader, talvo, doc, hits = sys.argv[1:5]
    rscript = sys.argv[5] if len(sys.argv) == 6 else ""
    block = doc_block(doc, reader)
    with tempfile.TemporaryDirectory() as workdir:
        run_talvo(talvo, hits, os.path.join(workdir, "run"))
        no_groups = os.path.join(workdir, "no_groups.hits")
        with open(no_groups, "w", encoding="utf-8") as f:
            f.write(NO_GROUPS)
        run_talvo(talvo, no_groups, os.path.join(workdir, "plain"))
        paths = [os.path.join(workdir, "run" + s) for s in TABLES]
        paths.append(os.path.join(workdir, "plain.amalgamated.talvo"))

        tables = [split_table(path) for path in paths]
        for suffix, id_, values in EXPECTED_CELLS:
            rows = tables[TABLES.index(suffix)][1]
            match = [row for row in rows if row[0] == id_]
            if not match or (values is not None and match[0][1:] != values):
                fail("the fixture's %s table has no row %r %r" % (suffix, id_, values or ""))
        if tables[-1][1]:
            fail("the table without groups has rows")

        if reader == "pandas":
            results = read_with_pandas(block, paths)
        else:
            results = read_with_r(block, paths, reader, rscript, workdir)
        for path, (header, rows), (names, kinds, cells) in zip(paths, tables, results):
            check_table(os.path.basename(path), header, rows, names, kinds, cells)
    print("%s read %d tables right" % (reader, len(paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
