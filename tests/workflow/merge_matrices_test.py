"""Tests of workflow/scripts/merge_matrices.py with a stand-in for the `snakemake` object:
exports whose rows differ are merged by id with zeros, quotes are plain bytes, and exports that
would give wrong matrices (rows out of order, a row short of a field) stop it
with the file and line, leaving no matrix. Argument: the script."""

import os
import sys
import tempfile
import types

SCRIPT = sys.argv[1]
ABUNDANCE = b"target_id\tlength\teff_length\test_counts\ttpm\n"
POSTERIOR = b"target_id\tlength\teff_length\test_counts\ttpm\tmcse\n"
GENES = b"gene_id\test_counts\ttpm\tposterior_counts\tmcse\n"
GENE_ROWS = b"G1\t1\t2\t3\t0.1\n"


def run(folder, abundances):
    """Merges one sample per abundance text (the posterior tables the same rows plus mcse);
    returns the exit message, or None."""
    inputs = {"abundance": [], "posterior": [], "genes": []}
    for number, rows in enumerate(abundances):
        base = os.path.join(folder, f"S{number}")
        posterior = b"".join(line + b"\t0.01\n" for line in rows.splitlines())
        for kind, text in (("abundance", ABUNDANCE + rows), ("posterior", POSTERIOR + posterior),
                           ("genes", GENES + GENE_ROWS)):
            with open(f"{base}.{kind}.tsv", "wb") as table:
                table.write(text)
            inputs[kind].append(f"{base}.{kind}.tsv")
    smk = types.SimpleNamespace(
        input=inputs,
        params=types.SimpleNamespace(samples=[f"S{n}" for n in range(len(abundances))], out=folder))
    try:
        exec(open(SCRIPT).read(), {"snakemake": smk, "__name__": "__main__"})
    except SystemExit as stop:
        return str(stop)
    return None


failures = []


def expect(name, got, wanted):
    if got != wanted:
        failures.append(f"{name}:\n  got    {got!r}\n  wanted {wanted!r}")


with tempfile.TemporaryDirectory() as folder:
    first = b'"a\t5\t5\t1.5\t10\nb\t5\t5\t2\t20\n'
    second = b'b\t5\t5\t4\t40\nc"\t5\t5\t8\t80\n'
    message = run(folder, [first, second])
    expect("differing rows: message", message, None)
    with open(os.path.join(folder, "transcripts.tpm.tsv"), "rb") as matrix:
        expect("differing rows: tpm matrix", matrix.read(),
               b'target_id\tS0\tS1\n"a\t10\t0\nb\t20\t40\nc"\t0\t80\n')

cases = [
    ("rows out of order", [b"b\t5\t5\t1\t1\na\t5\t5\t1\t1\n"],
     "S0.abundance.tsv, line 3: the ids are not in byte-wise order"),
    ("a row short of a field", [b"a\t5\t5\t1\t1\n", b"a\t5\t5\t1\n"],
     "S1.abundance.tsv, line 2: 4 fields, not 5"),
]
for name, abundances, wanted in cases:
    with tempfile.TemporaryDirectory() as folder:
        message = run(folder, abundances)
        if message is None or not message.startswith("merge_matrices: ") or wanted not in message:
            failures.append(f"{name}: message {message!r}, not one with {wanted!r}")
        left = [f for f in os.listdir(folder) if f.startswith(("transcripts.", "genes."))]
        expect(name + ": matrices left", left, [])

if failures:
    sys.exit("FAIL: " + "\nFAIL: ".join(failures))
print("merge_matrices: rows merged by id, quotes kept, bad exports refused")
