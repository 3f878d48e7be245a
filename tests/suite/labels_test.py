"""Every test of the build has exactly one of the suite's labels, so that `ctest -L` selections
(the sanitizer pass runs unit and cli) leave no test out and take none twice.

Usage: labels_test.py CTEST BUILD_FOLDER LABEL...
"""

import json
import subprocess
import sys


def main():
    ctest, build, labels = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    listed = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"],
                            capture_output=True, text=True)
    if listed.returncode != 0:
        print("FAIL: ctest -N ended with status %d: %s" % (listed.returncode, listed.stderr))
        return 1
    tests = json.loads(listed.stdout)["tests"]
    faults = []
    for test in tests:
        given = [value for prop in test.get("properties", []) if prop["name"] == "LABELS"
                 for value in prop["value"]]
        ours = [label for label in given if label in labels]
        if len(ours) != 1:
            faults.append("%s: labels %s" % (test["name"], given or "none"))
    for fault in faults:
        print("FAIL: " + fault)
    # A listing that lost the discovered unit tests would pass the loop above.
    counts = {label: sum(1 for t in tests for p in t.get("properties", []) if p["name"] == "LABELS"
                         and label in p["value"]) for label in sorted(labels)}
    print("tests by label: %s" % counts)
    if counts.get("unit", 0) == 0 or counts.get("cli", 0) == 0:
        print("FAIL: no unit or no cli test listed")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
