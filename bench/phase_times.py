#!/usr/bin/env python3
"""Runs talvo (the command after "--"), timestamps its console output as it arrives and prints
the seconds spent in each phase, then the process's peak memory at the end of sampling (VmHWM
when the summaries announce themselves), the largest resident size seen while the summaries and
tables run (VmRSS, read every 20 ms) and the peak of the whole run. Without a command it reads
talvo's output from standard input and prints the times only. The phases are delimited by the
first appearance of these texts."""

import os
import re
import select
import subprocess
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
SUMMARIES = len(MARKERS) - 2  # index of the marker that ends sampling
POLL_SECONDS = 0.02


def status_kb(pid, field):
    """A field of /proc/PID/status in kB, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    command = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else None
    child = subprocess.Popen(command, stdout=subprocess.PIPE) if command else None
    source = child.stdout.fileno() if child else sys.stdin.fileno()
    start = time.monotonic()
    seen = []  # (phase, time at which its closing marker arrived)
    text = ""
    searched = 0  # text before this position holds no pending marker
    transpose = None
    sampling_peak = None
    summaries_rss = 0
    while True:
        watching = child is not None and len(seen) > SUMMARIES
        if watching:
            ready, _, _ = select.select([source], [], [], POLL_SECONDS)
            rss = status_kb(child.pid, "VmRSS")
            if rss is not None:
                summaries_rss = max(summaries_rss, rss)
            if not ready:
                continue
        chunk = os.read(source, 1 << 16)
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
            if child is not None and len(seen) == SUMMARIES + 1:
                sampling_peak = status_kb(child.pid, "VmHWM")
        if transpose is None:
            transpose = re.search(r"done \(([0-9.e+-]+) seconds\)", text)
        # Keep only what a marker could still start in.
        keep = max(0, len(text) - 200)
        keep = min(keep, searched)
        text = text[keep:]
        searched -= keep
    status = 0
    whole_peak = None
    if child is not None:
        _, wait_status, usage = os.wait4(child.pid, 0)
        status = os.waitstatus_to_exitcode(wait_status)
        whole_peak = usage.ru_maxrss
    end = time.monotonic()
    previous = start
    for phase, at in seen:
        print(f"  {phase:<28} {at - previous:9.3f} s")
        previous = at
    print(f"  {'rest until exit':<28} {end - previous:9.3f} s")
    print(f"  {'total':<28} {end - start:9.3f} s")
    if transpose:
        print(f"  (talvo reports the transposition as {transpose.group(1)} s)")
    if child is not None:
        if sampling_peak is not None:
            print(f"  peak memory at the end of sampling (VmHWM)  {sampling_peak:9d} kB")
            print(f"  largest size during the summaries (VmRSS)   {summaries_rss:9d} kB")
        print(f"  peak memory of the whole run                {whole_peak:9d} kB")
        print(f"  exit status {status}")
    return 1 if status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
