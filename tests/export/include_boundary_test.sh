#!/bin/sh
# talvo-export needs the file formats and the hits reader, nothing of the estimators: no header
# under src/estimation/ may reach its sources, directly or through another header.
# Arguments: the C++ compiler, the source folder.
set -eu
compiler=$1 source=$2
deps=$("$compiler" -std=c++20 -MM -I"$source/src" -DTALVO_VERSION='"0"' \
  "$source"/src/export/*.cpp "$source/src/talvo_export.cpp")
found=$(printf '%s\n' "$deps" | tr ' \\' '\n\n' | grep -E '(^|/)src/estimation/' | sort -u || true)
if [ -n "$found" ]; then
  echo "talvo-export includes headers of the estimators:"
  echo "$found"
  exit 1
fi
echo "talvo-export: $(printf '%s\n' "$deps" | tr ' \\' '\n\n' | sort -u | grep -cE '(^|/)src/.*[.]hpp$') headers, none of src/estimation/"
