#!/usr/bin/env bash
# velkran.exe --selbsttest under Wine against the stand-in service of the dev build,
# running natively on 127.0.0.1 with the demo catalogue: every demo game with a
# package must have a passing line, and the exit code must be 0. The Windows
# program is the windows-demo preset's, which trusts the dev build's demo keys.
# Data and games folders are the run's own, never the user's.
#   bash scripts/windows-selftest.sh     (after the dev and windows-demo builds)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=build-windows-demo/velkran.exe
for f in "$exe" build/velkran-service build/demo-data/catalog.json; do
  [ -e "$f" ] || { echo "$f fehlt: erst die Presets dev und windows-demo bauen." >&2; exit 1; }
done
run=$(mktemp -d "${TMPDIR:-/tmp}/velkran-windows-selftest.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$run"
}
trap cleanup EXIT
build/velkran-service --data build/demo-data --state "$run/dienst" --port 0 >"$run/dienst.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p' "$run/dienst/service.json" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "Der Dienst ist nicht gestartet:" >&2; cat "$run/dienst.log" >&2; exit 1; }

mkdir -p "$run/appdata" "$run/local"
win() { WINEDEBUG=-all winepath -w "$1" 2>/dev/null; }
selftest() {  # the report of velkran.exe --selbsttest [platform] in $run/bericht.txt; its exit code
  VELKRAN_API="http://127.0.0.1:$port/v1" APPDATA=$(win "$run/appdata") LOCALAPPDATA=$(win "$run/local") \
    XDG_CONFIG_HOME=$(win "$run/appdata") XDG_DATA_HOME=$(win "$run/local") \
    bash cmake/wine-run.sh "$exe" --selbsttest "$@" >"$run/bericht.txt" 2>&1
}
fail=0
# The demo catalogue has packages of the dev build's platform (linux) alone: the
# self-test of the platform "windows" finds none, notes that and passes.
status=0
selftest || status=$?
cat "$run/bericht.txt"
[ "$status" -eq 0 ] || { echo "Exit-Code $status statt 0" >&2; fail=1; }
head -n 1 "$run/bericht.txt" | grep -q '(windows/amd64, Plattform windows)$' || { echo "Kopfzeile ohne windows/amd64" >&2; fail=1; }
# With the platform of the packages, every game that has one passes its signature
# check against the keys built into velkran.exe.
status=0
selftest linux || status=$?
cat "$run/bericht.txt"
[ "$status" -eq 0 ] || { echo "Exit-Code $status statt 0" >&2; fail=1; }
head -n 1 "$run/bericht.txt" | grep -q '(windows/amd64, Plattform linux)$' || { echo "Kopfzeile ohne windows/amd64" >&2; fail=1; }
packaged=0
for rel in build/demo-data/packages/*-linux.*.release.json; do
  product=$(sed -n 's/.*"product": *"\([^"]*\)".*/\1/p' "$rel")
  title=$(grep -A1 "\"product\": \"$product\"" build/demo-data/catalog.json | sed -n 's/.*"title": *"\([^"]*\)".*/\1/p' | head -n 1)
  [ -n "$title" ] || title=$product
  grep -qE "^  ✓ $title [0-9.]+ für linux: .*, Signatur .* gültig$" "$run/bericht.txt" || {
    echo "Keine bestandene Zeile für $title" >&2; fail=1; }
  packaged=$((packaged + 1))
done
[ "$packaged" -gt 0 ] || { echo "Keine Demo-Pakete" >&2; fail=1; }
exit "$fail"
