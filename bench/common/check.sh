#!/usr/bin/env bash
# check.sh -e REGEX [-e REGEX]... -- PROGRAM [ARGS]...
# Runs the program and shows its output; fails when it does not end with 0 or
# when a line matching each REGEX (extended) is missing from its output.
set -uo pipefail
patterns=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  [ "$1" = "-e" ] && [ $# -ge 2 ] || { echo "check.sh: -e REGEX ... -- PROGRAM" >&2; exit 2; }
  patterns+=("$2")
  shift 2
done
shift
out="$("$@" 2>&1)"
rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ]; then
  echo "check.sh: $1 ended with $rc" >&2
  exit 1
fi
for p in "${patterns[@]}"; do
  # A here-string, not a pipe: grep -q leaves at the first match, and with
  # pipefail the writer's broken pipe would read as "no match".
  if ! grep -Eq -- "$p" <<<"$out"; then
    echo "check.sh: no line matches: $p" >&2
    exit 1
  fi
done
