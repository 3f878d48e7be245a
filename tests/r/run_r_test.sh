#!/usr/bin/env bash
# Runs an R test script with the packages that the salmon layout's clients need. Without R or one
# of them the test is skipped (status 77), except in CI (CI=true), where that is a failure.
# Arguments: the script, then its own arguments.
set -euo pipefail

packages="tximport fishpond SummarizedExperiment jsonlite"
missing=""
if ! command -v Rscript > /dev/null; then
  missing="R (r-base-core)"
else
  missing=$(Rscript -e "for (p in strsplit('$packages', ' ')[[1]])
                          if (!requireNamespace(p, quietly = TRUE)) cat(p, '')")
fi
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: CI must run this test, but these are missing: $missing" >&2
    exit 1
  fi
  echo "SKIP: needs $missing (bash scripts/install-deps.sh installs them)"
  exit 77
fi
exec Rscript "$@"
