"""talvo's progress line: on a terminal's standard error, one line rewritten in place (the
phase, done of total, the time left) and cleared at the end; nothing on a standard error that
is not a terminal; standard output the same bytes either way.

Usage: progress_terminal_test.py TALVO HITS_FILE
"""

import os
import pty
import re
import subprocess
import sys
import tempfile


def run(talvo, hits, folder, stderr):
    """Runs talvo in `folder` (the same relative output base every time) with standard output
    to a file; returns that output and the run's status."""
    with open(os.path.join(folder, "stdout"), "wb") as out:
        status = subprocess.call([talvo, "-p", "2", hits, "out"], cwd=folder, stdout=out,
                                 stderr=stderr)
    with open(os.path.join(folder, "stdout"), "rb") as out:
        return out.read(), status


def on_terminal(talvo, hits, folder):
    """Runs talvo with standard error on a pseudo-terminal; returns standard output, the bytes
    that reached the terminal and the status."""
    master, slave = pty.openpty()
    with open(os.path.join(folder, "stdout"), "wb") as out:
        child = subprocess.Popen([talvo, "-p", "2", hits, "out"], cwd=folder, stdout=out,
                                 stderr=slave)
    os.close(slave)
    terminal = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the child closed its end
            break
        if not chunk:
            break
        terminal += chunk
    os.close(master)
    status = child.wait()
    with open(os.path.join(folder, "stdout"), "rb") as out:
        return out.read(), terminal, status


def main(talvo, hits):
    failures = []
    hits = os.path.abspath(hits)
    with tempfile.TemporaryDirectory() as work:
        folders = [os.path.join(work, name) for name in ("file", "terminal")]
        for folder in folders:
            os.mkdir(folder)
        with open(os.path.join(work, "stderr"), "wb") as err:
            plain, status = run(talvo, hits, folders[0], err)
        with open(os.path.join(work, "stderr"), "rb") as err:
            errors = err.read()
        if status != 0:
            failures.append(f"talvo failed with standard error in a file: status {status}")
        if errors:
            failures.append(f"standard error in a file got {errors[:200]!r}, expected nothing")

        shown, terminal, status = on_terminal(talvo, hits, folders[1])
        if status != 0:
            failures.append(f"talvo failed with standard error on a terminal: status {status}")
        if shown != plain:
            failures.append("standard output differs when standard error is a terminal")
        for name in ("out.talvo", "out.amalgamated.talvo", "out.gene.talvo"):
            with open(os.path.join(folders[0], name), "rb") as a, \
                    open(os.path.join(folders[1], name), "rb") as b:
                if a.read() != b.read():
                    failures.append(f"{name} differs when standard error is a terminal")

    # The pty turns \n into \r\n: a line of its own would show as \n; the line is rewritten
    # with \r and cleared to its end with ESC [K.
    if b"\n" in terminal:
        failures.append(f"the terminal got a new line: {terminal[:300]!r}")
    drawn = [part for part in terminal.split(b"\r") if part]
    texts = [part.removesuffix(b"\x1b[K").decode() for part in drawn if part != b"\x1b[K"]
    expected_first = [
        "Reading the hits file: 0 reads, 0 s so far",
        "EM: 0 of at most 1000 iterations",
        "Gibbs sampling: 0 of 8192 iterations (0 %)",
    ]
    for text in expected_first:
        if text not in texts:
            failures.append(f"the terminal never showed {text!r}: {texts[:20]}")
    shapes = [
        r"Reading the hits file: \d+ reads, \d+ s so far",
        r"EM: \d+ of at most 1000 iterations(, at most .+ left)?",
        r"Gibbs sampling: \d+ of 8192 iterations \(\d+ %\)(, .+ left)?",
    ]
    for text in texts:
        if not any(re.fullmatch(shape, text) for shape in shapes):
            failures.append(f"unexpected line on the terminal: {text!r}")
    if not terminal.endswith(b"\r\x1b[K"):
        failures.append(f"the line is not cleared at the end: {terminal[-80:]!r}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
