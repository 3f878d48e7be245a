#!/usr/bin/env python3
"""Timestamps talvo's console output as it arrives on standard input and prints the seconds
spent in each phase. The phases are delimited by the first appearance of these texts."""

import os
import re
import sys
import time

MARKERS = [
    ("header", "Found "),
    ("records", "Transposing M (this may take a while)..."),
    ("transpose, sizes, lengths", "Max. number of iterations: "),
    ("EM", "Gibbs iteration "),
    ("Gibbs sampling", "Amalgamating transcripts and calculating Monte Carlo standard errors..."),
    ("summaries, tables", "done."),
]


def main():
    start = time.monotonic()
    seen = []  # (phase, time at which its closing marker arrived)
    text = ""
    searched = 0  # text before this position holds no pending marker
    transpose = None
    while True:
        chunk = os.read(sys.stdin.fileno(), 1 << 16)
        now = time.monotonic()
        if not chunk:
            break
        text += chunk.decode("utf-8", "replace")
        while len(seen) < len(MARKERS):
            phase, marker = MARKERS[len(seen)]
            at = text.find(marker, searched)
            if at < 0:
                break
            seen.append((phase, now))
            searched = at + len(marker)
        if transpose is None:
            transpose = re.search(r"done \(([0-9.e+-]+) seconds\)", text)
        # Keep only what a marker could still start in.
        keep = max(0, len(text) - 200)
        keep = min(keep, searched)
        text = text[keep:]
        searched -= keep
    end = time.monotonic()
    previous = start
    for phase, at in seen:
        print(f"  {phase:<28} {at - previous:9.3f} s")
        previous = at
    print(f"  {'rest until exit':<28} {end - previous:9.3f} s")
    print(f"  {'total':<28} {end - start:9.3f} s")
    if transpose:
        print(f"  (talvo reports the transposition as {transpose.group(1)} s)")


if __name__ == "__main__":
    main()
