#!/bin/sh
# Renders each man page with man -l and checks that it names the program's version and every
# option that the program's --help lists. Arguments: the folder of the configured pages, then
# the programs.
set -u
pages=$1
shift
if ! command -v man >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then echo "needs man (Debian package man-db)"; exit 1; fi
  echo "SKIP: needs man (Debian package man-db)"; exit 77
fi
status=0
for program in "$@"; do
  name=$(basename "$program")
  page="$pages/$name.1"
  # Wide lines and the C locale: no hyphenation across lines, plain ASCII hyphens.
  rendered=$(LC_ALL=C MANWIDTH=1000 man -l "$page" 2>&1 | col -b) || {
    echo "$name: man -l $page failed: $rendered"; status=1; continue; }
  version=$("$program" --version)
  case "$rendered" in
    *"${version#"$name "}"*) ;;
    *) echo "$name: the page does not name version '$version'"; status=1 ;;
  esac
  options=$("$program" --help | grep -oE -- '(^|[ ,[])(--[a-z][a-z-]*|-[a-zA-Z@])' |
            sed 's/^[ ,[]*//' | sort -u)
  [ -n "$options" ] || { echo "$name: --help lists no option"; status=1; }
  for option in $options; do
    if ! printf '%s\n' "$rendered" | grep -qE -- "(^|[^a-zA-Z-])$option([^a-zA-Z-]|\$)"; then
      echo "$name: the man page does not name $option"
      status=1
    fi
  done
  echo "$name: $(printf '%s\n' "$options" | wc -l) options checked"
done
exit $status
