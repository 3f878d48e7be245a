#!/usr/bin/env bash
# CITATION.cff names the version that the programs print (the project's version) and has the
# fields that a citation needs.
# Arguments: CITATION.cff, the project version.
set -euo pipefail
cff=$1 version=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$cff" ] || fail "$cff is missing"
for key in cff-version message title authors license; do
  grep -q "^$key:" "$cff" || fail "$cff has no '$key:'"
done
given=$(sed -n 's/^version: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$cff")
[ "$given" = "$version" ] || fail "$cff gives version '$given', the programs $version"
echo "CITATION.cff: version $version"
