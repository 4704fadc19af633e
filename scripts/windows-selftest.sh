#!/usr/bin/env bash
# velkran.exe --selbsttest under Wine against the stand-in service of the dev build,
# running natively on 127.0.0.1 with the demo catalogue: every demo game with a
# package of the tested platform must have a passing line, and the exit code must
# be 0; the plain self-test tests the platform windows. The Windows
# program is the windows-demo preset's, which trusts the dev build's demo keys.
# The data and games folders are those of the test emulator's own Wine prefix
# (Wine sets APPDATA and LOCALAPPDATA from its user profile, whatever the
# environment says), never the user's.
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

selftest() {  # the report of velkran.exe --selbsttest [platform] in $run/bericht.txt; its exit code
  VELKRAN_API="http://127.0.0.1:$port/v1" bash cmake/wine-run.sh "$exe" --selbsttest "$@" >"$run/bericht.txt" 2>&1
}
fail=0
# Every demo game with a package of the platform has a passing line: its signature
# checked against the keys built into velkran.exe.
passes() {  # platform
  local packaged=0 rel product title
  for rel in build/demo-data/packages/*-"$1".*.release.json; do
    [ -e "$rel" ] || continue
    product=$(sed -n 's/.*"product": *"\([^"]*\)".*/\1/p' "$rel")
    title=$(grep -A1 "\"product\": \"$product\"" build/demo-data/catalog.json | sed -n 's/.*"title": *"\([^"]*\)".*/\1/p' | head -n 1)
    [ -n "$title" ] || title=$product
    grep -qE "^  ✓ $title [0-9.]+ für $1: .*, Signatur .* gültig$" "$run/bericht.txt" || {
      echo "Keine bestandene Zeile für $title ($1)" >&2; fail=1; }
    packaged=$((packaged + 1))
  done
  [ "$packaged" -gt 0 ] || { echo "Keine Demo-Pakete für $1" >&2; fail=1; }
}
# The plain self-test tests the platform windows; the packages of the dev build's
# platform are checked by the Windows program as well.
for platform in "" linux; do
  status=0
  selftest $platform || status=$?
  cat "$run/bericht.txt"
  [ "$status" -eq 0 ] || { echo "Exit-Code $status statt 0" >&2; fail=1; }
  head -n 1 "$run/bericht.txt" | grep -q "(windows/amd64, Plattform ${platform:-windows})\$" || {
    echo "Kopfzeile ohne windows/amd64 und Plattform ${platform:-windows}" >&2; fail=1; }
  passes "${platform:-windows}"
  # The folders come from APPDATA (the roaming profile) and LOCALAPPDATA.
  grep -qE '^  ✓ Datenordner [A-Z]:\\.*\\AppData\\Roaming\\Velkran\\velkran-app$' "$run/bericht.txt" || {
    echo "Datenordner nicht aus APPDATA" >&2; fail=1; }
  grep -qE '^  ✓ Spieleordner [A-Z]:\\.*\\AppData\\Local\\Velkran\\Spiele \(beschreibbar\)$' "$run/bericht.txt" || {
    echo "Spieleordner nicht aus LOCALAPPDATA" >&2; fail=1; }
done
# Without the switch, until the window exists, the program says so in one German
# sentence and ends with exit code 1.
status=0
bash cmake/wine-run.sh "$exe" >"$run/ohne.txt" 2>"$run/ohne-fehler.txt" || status=$?
[ "$status" -eq 1 ] || { echo "Ohne --selbsttest: Exit-Code $status statt 1" >&2; fail=1; }
[ "$(cat "$run/ohne-fehler.txt")" = "Velkran: Das Fenster gibt es unter Windows noch nicht; bis dahin läuft nur „velkran --selbsttest“." ] || {
  echo "Ohne --selbsttest eine andere Ausgabe:" >&2; cat "$run/ohne-fehler.txt" >&2; fail=1; }
[ ! -s "$run/ohne.txt" ] || { echo "Ohne --selbsttest etwas auf der Standardausgabe" >&2; fail=1; }
exit "$fail"
